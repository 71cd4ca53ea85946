/*
 * Makes a uniquely named directory under /tmp from a prefix, and removes it with all its contents
 * when the TempDir is destroyed.
 */
#include "support/TempSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kxtest {

TempDir::TempDir(const std::string& prefix) {
    const std::string pattern = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp needs a writable buffer that ends in the six X characters.
    if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a directory like " + pattern);
    path_ = name.data();
}

TempDir::~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    // A destructor must not throw, so a failed removal is reported as a test failure instead.
    if (error) ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
}

}  // namespace kxtest
