#include "base/RandomSource.h"

#include <sys/random.h>

#include <cerrno>

RandomSource::RandomSource() {
    MutexLock guard(lock);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    seedResult = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
}

RandomSource::~RandomSource() {
    MutexLock guard(lock);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

bool RandomSource::fill(uint8_t* out, size_t size) {
    if (seedResult == 0) {
        MutexLock guard(lock);
        if (mbedtls_ctr_drbg_random(&drbg, out, size) == 0) return true;
    }
    return kernelRandom(out, size);
}

int RandomSource::draw(void* context, unsigned char* out, size_t size) {
    return static_cast<RandomSource*>(context)->fill(out, size) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

bool kernelRandom(uint8_t* out, size_t size) {
    size_t done = 0;
    for (int tries = 0; done < size && tries < 100; ++tries) {
        const ssize_t got = getrandom(out + done, size - done, 0);
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (got < 0 && errno != EINTR)
            return false;
    }
    return done == size;
}
