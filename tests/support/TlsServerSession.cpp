/*
 * Owns the mbedTLS contexts of one test TLS server. The constructor initialises each context and
 * the destructor frees each one. In between, configure() seeds the generator, loads the
 * certificate and key, and builds a server configuration that refers to them.
 */
#include "support/TlsServerSession.h"

#include "support/TestCertificates.h"

namespace kxtest {

// Every context is initialised here so the destructor can free all of them, even when configure()
// was never called or stopped part way.
TlsServerSession::TlsServerSession() {
    mbedtls_ssl_init(&session);
    mbedtls_ssl_config_init(&settings);
    mbedtls_x509_crt_init(&certificate);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
}

TlsServerSession::~TlsServerSession() {
    mbedtls_ssl_free(&session);
    mbedtls_ssl_config_free(&settings);
    mbedtls_x509_crt_free(&certificate);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
}

std::string TlsServerSession::configure() {
    // The chain stops at the first failing call. A failure at any of these four steps reports
    // "set-up".
    if (mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
        mbedtls_x509_crt_parse_file(&certificate, Certificates::get().path("server.pem").c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key, Certificates::get().path("server.key").c_str(), nullptr) != 0 ||
        mbedtls_ssl_config_defaults(&settings, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return "set-up";
    // The configuration keeps pointers to `random`, `certificate` and `key`, so they live as
    // members for as long as `settings` does.
    mbedtls_ssl_conf_rng(&settings, mbedtls_ctr_drbg_random, &random);
    if (mbedtls_ssl_conf_own_cert(&settings, &certificate, &key) != 0) return "certificate";
    return std::string();
}

}  // namespace kxtest
