// The process-wide random generator of the rendezvous attempts and the X25519
// key agreement with the rendezvous service.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ecp.h>

#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"
#include "discovery/rendezvous/RendezvousWire.h"

namespace rendezvous {

// CTR_DRBG seeded from the library's entropy collector. The library gives the
// generator no lock of its own, so every draw takes this one.
class RandomSource {
public:
    RandomSource();
    ~RandomSource();
    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;

    // The library's error number of the seed, 0 when it worked.
    int seedError() const { return seedResult; }

    // Fills `out`: from the generator when it is seeded and works, else from
    // the kernel (getrandom). False only when both failed.
    bool fill(uint8_t* out, size_t size) EXCLUDES(lock);

    // The library's generator callback; `context` is a RandomSource.
    static int draw(void* context, unsigned char* out, size_t size);

private:
    Mutex lock;
    mbedtls_entropy_context entropy GUARDED_BY(lock);
    mbedtls_ctr_drbg_context drbg GUARDED_BY(lock);
    int seedResult = 0;
};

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

// True when the whole kernel source could fill `out` (getrandom).
bool kernelRandom(uint8_t* out, size_t size);

}  // namespace rendezvous
