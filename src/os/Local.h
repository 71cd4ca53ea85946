// Chores of the sockets that stay on this machine: local (AF_UNIX) stream
// sockets named by a path, and the kernel's uevent netlink socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/Socket.h"

namespace os {

// The longest path a local socket address holds (with its terminator).
constexpr size_t maxLocalPath = 107;

// A local stream socket, close-on-exec and non-blocking.
Opened openLocalStream();

// Binds to `path`, which the bind creates (EADDRINUSE when a file is there;
// ENAMETOOLONG when the path is empty or longer than maxLocalPath).
IoResult bindLocal(int fd, const std::string& path);

// Listens with a queue of `backlog` callers.
IoResult listenOn(int fd, int backlog);

// Connects a non-blocking local stream socket to `path`. A full listen queue
// refuses such a connect at once (EAGAIN), and nothing tells when it has
// room: the connect tries again every `retry` until `deadline` (TimedOut) or
// the waker (Woken), as long as a blocking connect would wait. Any other
// refusal fails at once.
IoResult connectLocal(int fd, const std::string& path, const Waker* waker, Deadline deadline,
                      std::chrono::milliseconds retry = std::chrono::milliseconds(20));

// A netlink socket for the kernel's uevents (NETLINK_KOBJECT_UEVENT),
// close-on-exec and non-blocking, that receives the sender's credentials with
// each datagram (SO_PASSCRED; without it every datagram looks credential-less).
Opened openUeventSocket();

// Binds the uevent socket to `groups` with a port id the kernel picks; Done
// with that id in `portId` (0 when it cannot be read back).
IoResult bindUevents(int fd, uint32_t groups, uint32_t& portId);

// What came with one uevent datagram.
struct Uevent {
    IoResult result;      // Done: `result.done` bytes in the buffer
    uint32_t senderPort;  // the netlink port id it came from: 0 for the kernel
    bool credentialsGiven;
    uint32_t senderUid;  // when credentialsGiven
};

// Takes one waiting datagram without waiting (TimedOut when none is there).
Uevent receiveUevent(int fd, void* buffer, size_t length);

}  // namespace os
