// The server side of a TLS session made with the library itself, holding the
// "server" test certificate (see TestCertificates.h): the library's contexts,
// their set-up and their release in one place. The owner calls configure(),
// adds to config() what it needs, then sets ssl() up and gives it its I/O.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

namespace kxtest {

class TlsServerSession {
public:
    TlsServerSession();
    ~TlsServerSession();
    TlsServerSession(const TlsServerSession&) = delete;
    TlsServerSession& operator=(const TlsServerSession&) = delete;

    // Seeds the random source and makes a server configuration with the
    // certificate and its key: "set-up" or "certificate" when that failed,
    // empty when nothing did.
    std::string configure();

    mbedtls_ssl_context* ssl() { return &session; }
    mbedtls_ssl_config* config() { return &settings; }

private:
    mbedtls_ssl_context session;
    mbedtls_ssl_config settings;
    mbedtls_x509_crt certificate;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
};

}  // namespace kxtest
