// The client side of one TLS session over any carrier stream, itself a byte
// stream: every library call of the client is here, so a TCP socket and the
// peer link over UDP carry the same session code.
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
#include <memory>
#include <string>

#include "base/Mutex.h"
#include "link/ByteStream.h"
#include "os/Waker.h"

class Settings;

class TlsStream final : public ByteStream {
public:
    // Direct: a TCP connection. Tetherly: a link through the rendezvous, to a
    // peer known only by its numeric address: no name is checked, only the
    // first client certificate that names no server applies, and the texts
    // name the route instead of the address.
    enum class Route { Direct, Tetherly };

    // `host` and `port` name the server in texts, select the client
    // certificate and (outgoing only) the name the certificate must carry.
    // The client takes the TLS client role either way: on a stream that
    // still has to connect it connected out (on the Direct route the
    // certificate must then also name the host); on one that is connected
    // already (a socket a listener accepted just now) the server connected
    // in, the texts say so, and the handshake's time counts from here.
    TlsStream(Settings* settings, std::unique_ptr<CarrierStream> lower, const wxString& host, int port,
              Route route = Route::Direct);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // How long a handshake may take in all, from the stream's connect or
    // accept: a peer that dribbles its bytes gets no longer.
    static constexpr std::chrono::seconds handshakeLimit{10};
    // Records in a row that a handshake takes from the peer without a step
    // of the handshake in them (alerts, which the library passes over when
    // they are warnings, and empty records): this many fail it at once, so
    // that a peer cannot keep the handshake busy until its time is over.
    static constexpr int idleRecordLimit = 4;

    wxString typeName() const override { return lower->typeName(); }
    // Until the handshake is done.
    bool needsConnect() const override { return !established.load(); }
    // Certificates, key and random generator, the lower stream's connect and
    // the handshake; it fails with MBEDTLS_ERR_SSL_TIMEOUT once the
    // handshake's time is over. A protected key may ask the main thread for
    // its password; the close ends that wait.
    wxString connect() override;

    // Application data. Read: the end at the peer's close alert, its end of
    // the stream or the close. One reader and one writer may run at the same
    // time: the library runs for one of them at a time (see sessionLock).
    StreamResult read(uint8_t* buffer, size_t length) override EXCLUDES(sessionLock);
    StreamResult write(const uint8_t* data, size_t length, bool more) override EXCLUDES(sessionLock);

    // Sends stop, except the close alert of finish(); the lower stream keeps
    // its sending side for that alert once the session is up.
    void close() override;
    // Tells the peer the session ends, when it is in a state to; sends no
    // longer wait, so a peer that stopped reading does not hold the close.
    void finish() override EXCLUDES(sessionLock);

    void setSendStallLimit(std::chrono::seconds limit) override { lower->setSendStallLimit(limit); }
    int peerName(sockaddr* address, socklen_t* length) override { return lower->peerName(address, length); }
    // Taken once after the handshake (blanks for line breaks and tabs).
    wxString peerCertificateDetails() override EXCLUDES(peerLock);
    // SHA-256 of the peer certificate (DER) as lower-case hex.
    wxString peerCertificateFingerprint() override EXCLUDES(peerLock);

    // The stream under the session (tests).
    CarrierStream& lowerStream() { return *lower; }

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
    wxString prepare(bool outgoing);
    wxString handshake(bool outgoing, os::Deadline deadline) EXCLUDES(sessionLock);
    // The session's own read and write: bytes, 0 at the end (read), or a
    // negative library code.
    int sessionRead(uint8_t* buffer, size_t length) EXCLUDES(sessionLock);
    int sessionWrite(const uint8_t* buffer, size_t length) EXCLUDES(sessionLock);
    // A failed read's or write's result: errno tells the system's reason,
    // never one that looks like a call to repeat (not even none at all).
    StreamResult failedResult(int code, size_t bytes) const;

    wxString loadClientCertificate(const wxString& path);
    bool requestPrivateKeyPassword(char (&buffer)[64]);
    wxString failure(const char* what, int code) const;
    // The Tetherly route's texts carry the code and the library's text only.
    wxString tetherlyFailure(const char* what, int code) const;
    // The handshake's text for a failure; a failed certificate check says
    // which checks failed.
    wxString handshakeFailure(bool outgoing, int code) REQUIRES(sessionLock);
    void takePeerCertificate() REQUIRES(sessionLock) EXCLUDES(peerLock);
    // Waits for the stream to take more, without the lock.
    int waitForLower(os::Deadline deadline) REQUIRES(sessionLock);
    int receive(unsigned char* data, size_t length, uint32_t timeoutMs) REQUIRES(sessionLock);
    // Follows the record headers of what the handshake reads; false once
    // idleRecordLimit records in a row carried no handshake step.
    bool watchRecords(const unsigned char* data, size_t length) REQUIRES(sessionLock);
    // The lower stream's results as the library's codes; errno keeps the
    // system's reason.
    int sendToLower(const unsigned char* data, size_t length);

    static int sendCallback(void* context, const unsigned char* data, size_t length);
    // Called by the library inside calls made under sessionLock.
    static int recvCallback(void* context, unsigned char* data, size_t length) NO_THREAD_SAFETY_ANALYSIS;
    static int recvTimeoutCallback(void* context, unsigned char* data, size_t length,
                                   uint32_t timeoutMs) NO_THREAD_SAFETY_ANALYSIS;
    // Accepts a certificate for an address host that lists the address as
    // an iPAddress subjectAltName, which the library does not compare.
    static int verifyCallback(void* context, mbedtls_x509_crt* certificate, int depth, uint32_t* flags);

    Settings* const settings;
    const std::unique_ptr<CarrierStream> lower;
    const wxString host;
    const int port;
    const Route route;
    // The client connected out (Direct route, a stream still to connect).
    const bool connectsOut;
    // A stream connected already: its handshake ends by then.
    const os::Deadline acceptDeadline;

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
    // The record stream as the handshake reads it: a header being read, the
    // body bytes still to come, and the records in a row without a step.
    bool watchingRecords GUARDED_BY(sessionLock) = false;
    unsigned char recordHeader[5] GUARDED_BY(sessionLock) = {};
    size_t headerBytes GUARDED_BY(sessionLock) = 0;
    size_t bodyBytesLeft GUARDED_BY(sessionLock) = 0;
    int idleRecords GUARDED_BY(sessionLock) = 0;
    bool idleRecordsFailed GUARDED_BY(sessionLock) = false;
    // The host when it is an address literal: 4 or 16 bytes, else empty.
    std::string hostAddress;
    mbedtls_ssl_config config;
    mbedtls_pk_context key;
    mbedtls_x509_crt clientChain;
    mbedtls_x509_crt caChain;
    mbedtls_ctr_drbg_context random;
    mbedtls_entropy_context entropy;

    bool prepared = false;
    std::atomic<bool> established{false};
    // Set by the close: reads end, sends fail, waits give up.
    std::atomic<bool> closing{false};
    // Sends no longer wait: the last alert goes out now or never.
    std::atomic<bool> finalSends{false};
    // A write failed part-way: the record stream is broken, so no alert may
    // follow it.
    std::atomic<bool> writeFailed{false};
    // The lower stream took nothing for its stall limit: the write that
    // failed for it says so.
    std::atomic<bool> sendStalled{false};

    // What other threads may ask after the connect, taken once by it.
    mutable Mutex peerLock;
    wxString certificateDetails GUARDED_BY(peerLock);
    wxString subject GUARDED_BY(peerLock);
    wxString fingerprint GUARDED_BY(peerLock);
};
