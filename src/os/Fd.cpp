#include "os/Fd.h"

#include <unistd.h>

#include <cerrno>

namespace os {

void closeFd(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    (void)::close(fd);
    errno = saved;
}

}  // namespace os
