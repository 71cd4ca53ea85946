// The X25519 key agreement with the rendezvous service, over the process's
// random generator.
#pragma once

#include <mbedtls/ecp.h>

#include <cstddef>
#include <cstdint>

#include "base/RandomSource.h"
#include "discovery/rendezvous/RendezvousWire.h"

namespace rendezvous {

// One key pair on Curve25519; the private part is wiped when it goes.
class KeyPair {
public:
    KeyPair();
    ~KeyPair();
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    // Library error numbers, 0 on success.
    int loadGroup();
    int generate(RandomSource& random);
    int exportPublic(PublicKey& out) const;
    // The shared secret with the holder of `peer`, big-endian.
    int agree(const PublicKey& peer, RandomSource& random, SessionKey& out) const;

private:
    mbedtls_ecp_group group;
    mbedtls_mpi secret;
    mbedtls_ecp_point publicPoint;
};

}  // namespace rendezvous
