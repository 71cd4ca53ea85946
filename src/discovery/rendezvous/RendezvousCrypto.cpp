/*
 * Wraps the library's ECDH on Curve25519 in a KeyPair that owns a group, a private scalar and a
 * public point, all set up empty by the constructor. loadGroup must succeed before generate, which
 * draws the secret through RandomSource::draw. exportPublic and agree then write fixed-size
 * big-endian numbers, and every call passes the library's error code through.
 */
#include "discovery/rendezvous/RendezvousCrypto.h"

#include <mbedtls/ecdh.h>
#include <mbedtls/platform_util.h>

namespace rendezvous {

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
    // Only X is exported, written big-endian and padded at the front to the full 32 bytes.
    return mbedtls_mpi_write_binary(&publicPoint.X, out.data(), out.size());
}

int KeyPair::agree(const PublicKey& peer, RandomSource& random, SessionKey& out) const {
    mbedtls_ecp_point peerPoint;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&peerPoint);
    mbedtls_mpi_init(&shared);
    int rc = mbedtls_mpi_read_binary(&peerPoint.X, peer.data(), peer.size());
    // Z is set to 1 so that the point read from X alone is not taken as the point at infinity.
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
