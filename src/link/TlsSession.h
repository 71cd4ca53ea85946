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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Mutex.h"
#include "os/Waker.h"

class Application;

// The byte stream under a session. Both calls return library codes for what
// is not data: MBEDTLS_ERR_SSL_WANT_READ / _WANT_WRITE to be called again,
// MBEDTLS_ERR_SSL_TIMEOUT, MBEDTLS_ERR_NET_CONN_RESET, _SEND_FAILED or
// _RECV_FAILED, with errno telling the system's reason.
class TlsStream {
public:
    virtual ~TlsStream() = default;
    // Bytes taken (>0) or a negative code. Runs under the session's lock, so
    // it must not wait for the peer: MBEDTLS_ERR_SSL_WANT_WRITE when the
    // stream takes nothing now, and the session waits in tlsWaitWritable.
    virtual int tlsSend(const unsigned char* data, size_t length) = 0;
    // Bytes read (>0), 0 at the end of the stream, or a negative code;
    // `timeoutMs` 0 waits without limit. Runs without the session's lock.
    virtual int tlsRecv(unsigned char* data, size_t length, uint32_t timeoutMs) = 0;
    // After a send answered MBEDTLS_ERR_SSL_WANT_WRITE: waits, without the
    // session's lock, until the stream may take more; 0, or a negative code
    // to give up (MBEDTLS_ERR_SSL_TIMEOUT once `deadline` passed). Streams
    // whose sends never answer that need not wait.
    virtual int tlsWaitWritable(os::Deadline deadline) {
        (void)deadline;
        return 0;
    }
};

class TlsSession {
public:
    // Direct: a TCP connection. Tetherly: a link through the rendezvous, to a
    // peer known only by its numeric address: no name is checked, only the
    // first client certificate that names no server applies, and the texts
    // name the route instead of the address.
    enum class Route { Direct, Tetherly };

    // `host` and `port` name the server in texts, select the client
    // certificate and (outgoing only) the name the certificate must carry.
    TlsSession(Application* app, TlsStream& stream, const wxString& host, int port, Route route = Route::Direct);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Certificates, key and random generator; an error text, empty on
    // success. Runs on the connecting thread: a protected key may ask the
    // main thread for its password. `closing` ends that wait. `outgoing` as
    // for the handshake.
    wxString prepare(bool outgoing, const std::atomic<bool>& closing);
    // How long a handshake may take in all, from the stream's connect or
    // accept: a peer that dribbles its bytes gets no longer.
    static constexpr std::chrono::seconds handshakeLimit{10};

    // Client handshake. `outgoing`: the client connected, so the server's
    // certificate must also name the host (or, for an address, list it as
    // an IP address); otherwise the server connected in and the texts say
    // so. It fails with MBEDTLS_ERR_SSL_TIMEOUT once `deadline` passed. An
    // error text, empty on success.
    wxString handshake(bool outgoing, const std::atomic<bool>& closing,
                       os::Deadline deadline = os::deadlineIn(handshakeLimit)) EXCLUDES(sessionLock);

    // Application data. Read: bytes, 0 at the end or once `closing`, or a
    // negative code (also kept in `lastError`). Write: bytes or a negative
    // code. One reader and one writer may run at the same time: the library
    // runs for one of them at a time (see sessionLock).
    int read(uint8_t* buffer, size_t length, const std::atomic<bool>& closing, std::atomic<int>& lastError)
        EXCLUDES(sessionLock);
    int write(const uint8_t* buffer, size_t length, const std::atomic<bool>& closing,
              std::atomic<int>& lastError) EXCLUDES(sessionLock);

    // Tells the peer the session ends, when it is in a state to; the stream
    // must not block by then. Only when no reader or writer runs any more.
    void closeNotify() EXCLUDES(sessionLock);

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
    // Which checks of the peer certificate failed, from the library's verify
    // flags: "unknown CA", "name mismatch", "expired", "not yet valid", and
    // the library's words for any other; comma-separated, one line.
    static wxString verifyFailureText(uint32_t flags);
    // Forgets every remembered key password (tests).
    static void forgetPasswords();

private:
    wxString loadClientCertificate(const wxString& path, const std::atomic<bool>& closing);
    bool requestPrivateKeyPassword(char (&buffer)[64], const std::atomic<bool>& closing);
    wxString failure(const char* what, int code) const;
    // The Tetherly route's texts carry the code and the library's text only.
    wxString tetherlyFailure(const char* what, int code) const;
    // The handshake's text for a failure; a failed certificate check says
    // which checks failed.
    wxString handshakeFailure(bool outgoing, int code) REQUIRES(sessionLock);
    void takePeerCertificate() REQUIRES(sessionLock);
    // Waits for the stream to take more, without the lock.
    int waitWritable(os::Deadline deadline) REQUIRES(sessionLock);
    int receive(unsigned char* data, size_t length, uint32_t timeoutMs) REQUIRES(sessionLock);

    static int sendCallback(void* context, const unsigned char* data, size_t length);
    // Called by the library inside calls made under sessionLock.
    static int recvCallback(void* context, unsigned char* data, size_t length) NO_THREAD_SAFETY_ANALYSIS;
    static int recvTimeoutCallback(void* context, unsigned char* data, size_t length, uint32_t timeoutMs)
        NO_THREAD_SAFETY_ANALYSIS;
    // Accepts a certificate for an address host that lists the address as
    // an iPAddress subjectAltName, which the library does not compare.
    static int verifyCallback(void* context, mbedtls_x509_crt* certificate, int depth, uint32_t* flags);

    Application* const app;
    TlsStream& stream;
    const wxString host;
    const int port;
    const Route route;

    // The library's session is not safe for two threads: every call into it
    // holds this lock. The receive callbacks let go of it while they wait
    // for the peer (what they read goes into the input buffer, which only
    // the reading side touches), and a send that would wait returns to the
    // caller, which waits without it; so a reader never holds up a writer
    // while the peer is quiet, nor the other way round.
    Mutex sessionLock;
    mbedtls_ssl_context ssl GUARDED_BY(sessionLock);
    // A write answered MBEDTLS_ERR_SSL_WANT_WRITE: its record, holding this
    // much of the caller's data, waits in the library's output buffer.
    bool writePending GUARDED_BY(sessionLock) = false;
    size_t writePendingLength GUARDED_BY(sessionLock) = 0;
    // Until the handshake is over; none afterwards.
    os::Deadline handshakeDeadline GUARDED_BY(sessionLock) = os::noDeadline;
    // The host when it is an address literal: 4 or 16 bytes, else empty.
    std::string hostAddress;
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
