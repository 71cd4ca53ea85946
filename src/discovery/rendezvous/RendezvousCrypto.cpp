#include "discovery/rendezvous/RendezvousCrypto.h"

#include <mbedtls/ecdh.h>
#include <mbedtls/platform_util.h>
#include <sys/random.h>

#include <cerrno>

namespace rendezvous {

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

KeyPair::KeyPair() {
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&secret);
    mbedtls_ecp_point_init(&publicPoint);
}

KeyPair::~KeyPair() {
    mbedtls_mpi_free(&secret);  // zeroises the limbs
    mbedtls_ecp_point_free(&publicPoint);
    mbedtls_ecp_group_free(&group);
}

int KeyPair::loadGroup() { return mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_CURVE25519); }

int KeyPair::generate(RandomSource& random) {
    return mbedtls_ecdh_gen_public(&group, &secret, &publicPoint, &RandomSource::draw, &random);
}

int KeyPair::exportPublic(PublicKey& out) const {
    return mbedtls_mpi_write_binary(&publicPoint.X, out.data(), out.size());
}

int KeyPair::agree(const PublicKey& peer, RandomSource& random, SessionKey& out) const {
    mbedtls_ecp_point peerPoint;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&peerPoint);
    mbedtls_mpi_init(&shared);
    int rc = mbedtls_mpi_read_binary(&peerPoint.X, peer.data(), peer.size());
    if (rc == 0) rc = mbedtls_mpi_lset(&peerPoint.Z, 1);
    if (rc == 0)
        rc = mbedtls_ecdh_compute_shared(const_cast<mbedtls_ecp_group*>(&group), &shared, &peerPoint, &secret,
                                         &RandomSource::draw, &random);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&shared, out.data(), out.size());
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&peerPoint);
    return rc;
}

}  // namespace rendezvous
