// The client side of one TLS session over any byte stream: the stream below
// is reached only through the two callbacks of TlsStream, so a TCP socket
// and a peer link over UDP carry the same session code.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class Application;

// The byte stream under a session. Both calls return library codes for what
// is not data: MBEDTLS_ERR_SSL_WANT_READ / _WANT_WRITE to be called again,
// MBEDTLS_ERR_SSL_TIMEOUT, MBEDTLS_ERR_NET_CONN_RESET, _SEND_FAILED or
// _RECV_FAILED, with errno telling the system's reason.
class TlsStream {
public:
    virtual ~TlsStream() = default;
    // Bytes taken (>0) or a negative code.
    virtual int tlsSend(const unsigned char* data, size_t length) = 0;
    // Bytes read (>0), 0 at the end of the stream, or a negative code;
    // `timeoutMs` 0 waits without limit.
    virtual int tlsRecv(unsigned char* data, size_t length, uint32_t timeoutMs) = 0;
};

class TlsSession {
public:
    // `host` and `port` name the server in texts, select the client
    // certificate and (outgoing only) the name the certificate must carry.
    TlsSession(Application* app, TlsStream& stream, const wxString& host, int port);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Certificates, key and random generator; an error text, empty on
    // success. Runs on the connecting thread: a protected key may ask the
    // main thread for its password. `closing` ends that wait. `outgoing` as
    // for the handshake.
    wxString prepare(bool outgoing, const std::atomic<bool>& closing);
    // Client handshake. `outgoing`: the client connected, so the server's
    // certificate must also name the host; otherwise the server connected in
    // and the texts say so. An error text, empty on success.
    wxString handshake(bool outgoing, const std::atomic<bool>& closing);

    // Application data. Read: bytes, 0 at the end or once `closing`, or a
    // negative code (also kept in `lastError`). Write: bytes or a negative
    // code. One reader and one writer may run at the same time.
    int read(uint8_t* buffer, size_t length, const std::atomic<bool>& closing, std::atomic<int>& lastError);
    int write(const uint8_t* buffer, size_t length, const std::atomic<bool>& closing,
              std::atomic<int>& lastError);

    // Tells the peer the session ends, when it is in a state to; the stream
    // must not block by then. Only when no reader or writer runs any more.
    void closeNotify();

    bool established() const { return handshakeDone; }
    // Taken once after the handshake (blanks for line breaks and tabs).
    const wxString& peerCertificateDetails() const { return certificateDetails; }
    const wxString& peerSubject() const { return subject; }
    // SHA-256 of the peer certificate (DER) as lower-case hex.
    const wxString& peerFingerprint() const { return fingerprint; }

    // Whether the client certificate entry for host:port is chosen from the
    // setting text, and which path (empty: none applies).
    static wxString selectClientCertificate(const wxString& setting, const wxString& host, int port);
    // Library error text for a code.
    static wxString errorText(int code);
    // Forgets every remembered key password (tests).
    static void forgetPasswords();

private:
    wxString loadClientCertificate(const wxString& path, const std::atomic<bool>& closing);
    bool requestPrivateKeyPassword(char (&buffer)[64], const std::atomic<bool>& closing);
    wxString failure(const char* what, int code) const;
    void takePeerCertificate();

    static int sendCallback(void* context, const unsigned char* data, size_t length);
    static int recvCallback(void* context, unsigned char* data, size_t length);
    static int recvTimeoutCallback(void* context, unsigned char* data, size_t length, uint32_t timeoutMs);

    Application* const app;
    TlsStream& stream;
    const wxString host;
    const int port;

    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_pk_context key;
    mbedtls_x509_crt clientChain;
    mbedtls_x509_crt caChain;
    mbedtls_ctr_drbg_context random;
    mbedtls_entropy_context entropy;

    bool prepared = false;
    bool handshakeDone = false;
    // A write failed part-way: the record stream is broken, so no alert may
    // follow it.
    std::atomic<bool> writeFailed{false};
    wxString certificateDetails;
    wxString subject;
    wxString fingerprint;
};
