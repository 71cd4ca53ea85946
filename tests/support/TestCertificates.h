// Certificates made with openssl once per test run, in a folder removed at
// exit: CAs "ca" and "otherca"; server certificates (name.pem, name.key)
// "server" (localhost, from ca), "stranger" (localhost, from otherca),
// "misnamed" (elsewhere.test, from ca), "expired" (localhost, from ca, expired
// in 2020), "future" (localhost, from ca, valid from 2090), "ipsan" (only the
// address 127.0.0.1, from ca); "client" (from ca) with its key protected by keyPassword, the
// certificate and key in one file: "client-pkcs8.pem" and
// "client-traditional.pem", and with the key unprotected "client-plain.pem".
#pragma once

#include <string>

#include "support/TempSettings.h"

namespace kxtest {

class Certificates {
public:
    static constexpr const char* keyPassword = "kx-secret";
    static const Certificates& get();
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    bool ok() const { return generated; }
    // What openssl said, for a failed generation.
    const std::string& log() const { return output; }

private:
    Certificates();

    TempDir dir;
    bool generated = false;
    std::string output;
};

}  // namespace kxtest
