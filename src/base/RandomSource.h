// The random numbers of keys and nonces: CTR_DRBG seeded from mbedTLS's
// entropy collector, with the kernel's generator behind it.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"

// The library gives the generator no lock of its own, so every draw takes
// this one.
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

// Fills `out` from the kernel's generator; false when it fails.
bool kernelRandom(uint8_t* out, size_t size);
