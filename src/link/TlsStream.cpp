/*
 * Runs the client side of an mbedTLS session over a lower CarrierStream, either a TCP stream
 * (Direct) or a Tetherly link. connect() opens the lower stream where needed; prepare() loads the
 * client certificate and its key, the CA chain and the random generator; handshake() finishes the
 * config and runs the session. Afterwards read() and write() enter the library through sessionRead
 * and sessionWrite under sessionLock, and the library reaches the lower stream through the static
 * callbacks: receives let go of the lock while they wait, sends never wait but answer want-write,
 * and waitForLower then waits without the lock. close() marks the stream closing, and finish()
 * later sends the close alert.
 */
#include "link/TlsStream.h"
#include "base/SettingKeys.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
// For mbedtls_ssl_flush_output: pending output must be sent by whoever
// finds it there (see write).
#include <mbedtls/ssl_internal.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/Settings.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "os/Net.h"
#include "resources/Catalogue.h"

namespace {

// Key passwords that opened a key, by certificate path, for the life of the
// process only, so that a reconnect needs no new prompt.
struct RememberedPasswords {
    Mutex lock;
    std::map<wxString, std::string> byPath GUARDED_BY(lock);
};

RememberedPasswords& remembered() {
    static RememberedPasswords passwords;
    return passwords;
}

// mbedtls_platform_zeroize is not optimised away, so the password bytes are gone before the
// string's memory is released.
void wipe(std::string& text) {
    if (!text.empty()) mbedtls_platform_zeroize(&text[0], text.size());
    text.clear();
}

void wipe(wxString& text) {
    for (auto it = text.begin(); it != text.end(); ++it) *it = ' ';
    text.clear();
}

// How often a password wait looks whether its connection is closing.
constexpr std::chrono::milliseconds closingCheck{200};

// Read time-outs of the handshake: the first read, and every read after a
// retry.
constexpr uint32_t handshakeReadTimeoutMs = 5000;
// Set on the config after the first handshake round that must wait, so later handshake reads time
// out after 1.5 s instead of 5 s.
constexpr uint32_t handshakeRetryTimeoutMs = 1500;

// Library codes are negative, and the texts print "-0x%04x" of the magnitude, so -0x7200 shows as
// "-0x7200".
unsigned magnitude(int code) { return static_cast<unsigned>(code < 0 ? -code : code); }

// The bytes of an address literal ("192.0.2.7", "::1", "[::1]",
// "fe80::1%eth0"), empty for a name.
std::string addressBytes(const wxString& host) {
    std::string text = host.ToStdString();
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    os::IpAddress address = os::parseAddress(text);
    const size_t zone = text.find('%');
    if (address.length == 0 && zone != std::string::npos) {
        text.resize(zone);
        address = os::parseAddress(text);
        // Only an IPv6 address has a zone.
        if (address.length != 16) address.length = 0;
    }
    return std::string(reinterpret_cast<const char*>(address.bytes), address.length);
}

// The name the server's certificate must carry: an address without its
// brackets or zone.
std::string expectedName(const wxString& host, const std::string& address) {
    // A name is checked as given, in UTF-8; an address is checked as the text os::addressText
    // makes from its bytes, so "[::1]" is checked without brackets.
    if (address.empty()) return std::string(host.utf8_str());
    return os::addressText(address.data(), address.size());
}

}  // namespace

// connectsOut holds only for a Direct route whose lower stream still needs its connect. An
// accepted socket is connected already, so its handshake deadline starts now; an outgoing
// connection gets its deadline after the TCP connect. hostAddress stays empty on a Tetherly route,
// so no address check applies there.
TlsStream::TlsStream(Settings* settings, std::unique_ptr<CarrierStream> lowerStream, const wxString& host, int port,
                     Route route)
    : settings(settings),
      lower(std::move(lowerStream)),
      host(host),
      port(port),
      route(route),
      connectsOut(route == Route::Direct && lower->needsConnect()),
      acceptDeadline(lower->needsConnect() ? os::noDeadline : os::deadlineIn(handshakeLimit)),
      hostAddress(route == Route::Direct ? addressBytes(host) : std::string()) {
    // Every context is initialised here and freed in the destructor, so the destructor works
    // whether or not prepare() and handshake() ever ran.
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&config);
    mbedtls_x509_crt_init(&clientChain);
    mbedtls_x509_crt_init(&caChain);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
}

TlsStream::~TlsStream() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&clientChain);
    mbedtls_x509_crt_free(&caChain);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
}

wxString TlsStream::errorText(int code) {
    char text[255] = "";
    mbedtls_strerror(code, text, sizeof text);
    return wxString::FromUTF8(text);
}

// Example: NOT_TRUSTED and EXPIRED give "unknown CA, expired". The named flags are taken out of
// `rest`, and the library describes any flags still left.
wxString TlsStream::verifyFailureText(uint32_t flags) {
    struct Check {
        uint32_t flag;
        const char* text;
    };
    static const Check checks[] = {
        {MBEDTLS_X509_BADCERT_NOT_TRUSTED, "unknown CA"},
        {MBEDTLS_X509_BADCERT_CN_MISMATCH, "name mismatch"},
        {MBEDTLS_X509_BADCERT_EXPIRED, "expired"},
        {MBEDTLS_X509_BADCERT_FUTURE, "not yet valid"},
    };
    wxString text;
    uint32_t rest = flags;
    for (const Check& check : checks) {
        if (!(flags & check.flag)) continue;
        if (!text.empty()) text += ", ";
        text += check.text;
        rest &= ~check.flag;
    }
    if (rest) {
        // The library's own words, one line each, for the rarer checks.
        char info[512] = "";
        // With an empty prefix the library writes one line per flag. The trailing line break is
        // trimmed and the others become ", ", so the text stays on one line; a return of 0 or less
        // adds nothing.
        if (mbedtls_x509_crt_verify_info(info, sizeof info, "", rest) > 0) {
            wxString more = wxString::FromUTF8(info);
            more.Trim();
            more.Replace("\n", ", ");
            if (!text.empty()) text += ", ";
            text += more;
        }
    }
    return text;
}

wxString TlsStream::failure(const char* what, int code) const {
    // The format must take its arguments in this order: the code's magnitude, host, port, then the
    // library's text.
    return wxString::Format(what, magnitude(code), host, port, errorText(code));
}

wxString TlsStream::tetherlyFailure(const char* what, int code) const {
    return wxString::Format(what, magnitude(code), errorText(code));
}

// The setting is a comma-separated list of "host:port|path" entries and bare paths. The prefix
// matches regardless of case, and only at the start of an entry; the path is cut from the setting
// as written. Example: "srv:443|/a.crt,/b.crt" gives "/a.crt" for SRV port 443 and "/b.crt" for
// any other server, while an empty setting, or one whose entries all name servers, gives an empty
// path.
wxString TlsStream::selectClientCertificate(const wxString& setting, const wxString& host, int port) {
    const wxString prefix = wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).Upper();
    const wxString upper = setting.Upper();
    size_t from = 0;
    while (from <= upper.length()) {
        const size_t at = upper.find(prefix, from);
        if (at == wxString::npos) break;
        if (at == 0 || upper[at - 1] == ',') {
            const size_t start = at + prefix.length();
            const size_t end = setting.find(',', start);
            return setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
        }
        // A match inside another entry, such as "xsrv:443|" for host "srv", is skipped, and the
        // search goes on one character later.
        from = at + 1;
    }
    // The default: the first entry that names no server.
    size_t start = 0;
    for (;;) {
        const size_t end = setting.find(',', start);
        const wxString entry = setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
        if (entry.find('|') == wxString::npos) return entry;
        if (end == wxString::npos) return wxString();
        start = end + 1;
    }
}

void TlsStream::forgetPasswords() {
    RememberedPasswords& passwords = remembered();
    MutexLock lock(passwords.lock);
    for (auto& entry : passwords.byPath) wipe(entry.second);
    passwords.byPath.clear();
}

// Returns false when the request was dropped or the connection began closing. The wait checks
// closing every 200 ms, so a close ends it within about that time.
bool TlsStream::requestPrivateKeyPassword(char (&buffer)[64]) {
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    const auto reply = std::make_shared<Reply<wxString>>();
    {
        // Our copy of the request is gone before the wait: should the event
        // be dropped, its copies release us.
        GetPasswordPayload request;
        request.prompt = translate("GET_SSL_PASSWORD");
        request.reply = ReplyTo<wxString>(reply);
        bus::post(EVT_GET_PASSWORD, request);
    }
    Reply<wxString>::Outcome outcome;
    while ((outcome = reply->waitUntil(std::chrono::steady_clock::now() + closingCheck)) ==
               Reply<wxString>::Outcome::Pending &&
           !closing.load()) {}
    if (outcome != Reply<wxString>::Outcome::Answered) return false;  // dropped, or the connection is closing
    wxString answer;
    reply->consume([&](wxString& given) {
        answer = given;
        wipe(given);
    });
    const wxCharBuffer bytes = answer.mb_str();
    const size_t length = bytes.data() ? std::strlen(bytes.data()) : 0;
    // The answer is copied only when its bytes and terminator fit in 64. A password of 64 bytes or
    // more leaves the buffer all zero, which the caller takes as no answer.
    if (length < sizeof buffer) std::memcpy(buffer, bytes.data() ? bytes.data() : "", length + 1);
    if (length) mbedtls_platform_zeroize(const_cast<char*>(bytes.data()), length);
    wipe(answer);
    return true;
}

// Parses the certificate file once. The key is tried first with the password remembered for this
// path, if there is one, and the user is asked again after each password error. A password that
// opens the key replaces the remembered one.
wxString TlsStream::loadClientCertificate(const wxString& path) {
    if (path.empty()) return wxString::Format("Invalid SSLClientCert path %s", path);
    const wxCharBuffer file = path.fn_str();
    int rc = mbedtls_x509_crt_parse_file(&clientChain, file.data());
    if (rc != 0)
        return route == Route::Tetherly
                   ? tetherlyFailure("Error -0x%04x loading client certificate when connecting via Tetherly, %s", rc)
                   : failure("Error -0x%04x loading client certificate when connecting to %s:%d, %s", rc);

    std::string password;
    {
        RememberedPasswords& passwords = remembered();
        MutexLock lock(passwords.lock);
        const auto it = passwords.byPath.find(path);
        if (it != passwords.byPath.end()) password = it->second;
    }
    char answer[64] = "";
    wxString result;
    auto keyFailure = [&](int code) {
        return route == Route::Tetherly
                   ? wxString::Format(
                         "Error -0x%04x loading client certificate privatekey (%s) connecting via Tetherly, %s",
                         magnitude(code), path, errorText(code))
                   : wxString::Format(
                         "Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                         magnitude(code), path, host, port, errorText(code));
    };
    for (int attempt = 0;; ++attempt) {
        // Each try gets a fresh key context, so nothing from a failed parse carries into the next.
        mbedtls_pk_free(&key);
        mbedtls_pk_init(&key);
        rc = mbedtls_pk_parse_keyfile(&key, file.data(), password.empty() ? nullptr : password.c_str());
        if (rc == 0) {
            if (!password.empty()) {
                RememberedPasswords& passwords = remembered();
                MutexLock lock(passwords.lock);
                std::string& kept = passwords.byPath[path];
                wipe(kept);
                kept = password;
            }
            rc = mbedtls_ssl_conf_own_cert(&config, &clientChain, &key);
            if (rc != 0) result = keyFailure(rc);
            break;
        }
        // attempt counts parses: a password error on tries 0 to 2 leads to a prompt, and one on
        // try 3 ends the loop, so there are at most four parses and three prompts.
        const bool lastAttempt = attempt >= 3;
        if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            wxLogInfo("Password is required for Client Certificate %s", path);
            if (lastAttempt) {
                result = wxString::Format("Error, password required for certificate %s, but none provided", path);
                break;
            }
        } else if (rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
            wxLogInfo("Invalid password for Client Certificate %s", path);
            if (lastAttempt) {
                result = wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else {
            result = keyFailure(rc);
            break;
        }
        // An empty answer: nobody can give one (the console client has
        // nobody to ask), so asking again would only say so again.
        if (!requestPrivateKeyPassword(answer) || answer[0] == '\0') {
            result = wxString::Format("Error, password required for certificate %s, but none provided", path);
            break;
        }
        wipe(password);
        password = answer;
        mbedtls_platform_zeroize(answer, sizeof answer);
    }
    // Both copies of the password are zeroed on every way out of the loop.
    wipe(password);
    mbedtls_platform_zeroize(answer, sizeof answer);
    return result;
}

// The client certificate is optional, and an empty setting skips it. A non-empty setting with no
// entry for this server gives an empty path, which loadClientCertificate refuses, so on either
// route the prepare fails. The CA file is required, and `prepared` is set only once everything has
// loaded.
wxString TlsStream::prepare(bool outgoing) {
    const wxString certificates = settings ? settings->readString(settingkeys::sslClientCert, wxString()) : wxString();
    const bool tetherly = route == Route::Tetherly;
    if (!certificates.empty()) {
        // No server names itself by address:port on a Tetherly link.
        const wxString path = tetherly ? selectClientCertificate(certificates, wxString(), -1)
                                       : selectClientCertificate(certificates, host, port);
        if (!path.empty()) wxLogInfo("Using ClientSSLCert at %s", path);
        // On a Tetherly link the lookup uses an empty host and port -1, printed unsigned as
        // 4294967295, so in practice only an entry that names no server applies.
        if (tetherly && path.empty()) return wxString::Format("Invalid SSLClientCert path %s", certificates);
        const wxString error = loadClientCertificate(path);
        if (!error.empty()) return error;
    }
    const wxString caFile = settings ? settings->readString(settingkeys::sslCaFile, wxString()) : wxString();
    if (caFile.empty())
        return tetherly ? wxString(
                              "You must specify the SSLCAFile in the settings when connecting via Tetherly. In "
                              "the client right click USB Servers->Advanced Settings->Certificate Authority File")
                        : wxString::Format(
                              "You must specify the SSLCAFile in the settings when connecting to %s:%d. "
                              "In the client right click USB Servers->Advanced Settings->Certificate "
                              "Authority File",
                              host, port);
    int rc = mbedtls_x509_crt_parse_file(&caChain, caFile.fn_str());
    if (rc != 0)
        return tetherly ? tetherlyFailure(
                              "Error -0x%04x loading CA certificate when connecting via Tetherly, %s. "
                              "Double-check the setting USB Servers->Advanced Settings->Certificate "
                              "Authority File",
                              rc)
                        : failure(
                              "Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check "
                              "the setting USB Servers->Advanced Settings->Certificate Authority File",
                              rc);
    mbedtls_ssl_conf_ca_chain(&config, &caChain, nullptr);
    rc = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0)
        return tetherly
                   ? tetherlyFailure("Tetherly SSL Error -0x%04x calling ssl entropy seed when connecting, %s", rc)
                   : failure(outgoing ? "Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s"
                                      : "Reverse SSL Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s",
                             rc);
    prepared = true;
    return wxString();
}

// mbedtls_ssl_get_verify_result answers -1 when it has no result; like 0, that adds no list of
// failed checks.
wxString TlsStream::handshakeFailure(bool outgoing, int code) {
    wxString text = errorText(code);
    if (idleRecordsFailed)
        text += wxString::Format(" (%d alerts or empty records in a row from the peer)", idleRecordLimit);
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        const uint32_t flags = mbedtls_ssl_get_verify_result(&ssl);
        if (flags != 0 && flags != static_cast<uint32_t>(-1))
            text += wxString::Format(" (server certificate: %s)", verifyFailureText(flags));
    }
    if (route == Route::Tetherly)
        return wxString::Format("Tetherly SSL Error -0x%04x during SSL handshake when connecting, %s", magnitude(code),
                                text);
    return wxString::Format(outgoing ? "Error -0x%04x during SSL handshake when connecting to %s:%d, %s"
                                     : "Reverse SSL Error -0x%04x during SSL handshake when connecting to %s:%d, %s",
                            magnitude(code), host, port, text);
}

// Needs a successful prepare(). It finishes the config, binds the session to this stream and calls
// mbedtls_ssl_handshake until it succeeds, fails or closing is set. Only an outgoing Direct
// connection checks the server's name, and the deadline bounds every read through receive().
wxString TlsStream::handshake(bool outgoing, os::Deadline deadline) {
    const bool tetherly = route == Route::Tetherly;
    // The texts of one step, by route and direction.
    auto stepFailure = [&](const char* tetherlyText, const char* outgoingText, const char* incomingText, int code) {
        return tetherly ? tetherlyFailure(tetherlyText, code) : failure(outgoing ? outgoingText : incomingText, code);
    };
    const char* const setupTetherly = "Tetherly SSL Error -0x%04x calling ssl setup when connecting, %s";
    if (!prepared)
        return stepFailure(setupTetherly, "Error -0x%04x calling ssl setup when connecting to %s:%d, %s",
                           "Error -0x%04x calling ssl setup when connecting to %s:%d, %s",
                           MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    int rc = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0)
        return stepFailure("Tetherly SSL Error -0x%04x setting ssl config defaults when connecting, %s",
                           "Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s",
                           "Reverse SSL Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s", rc);
    // Nothing older than TLS 1.2 is offered.
    mbedtls_ssl_conf_min_version(&config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
    // The session lock lets a reader wait for the peer without the lock:
    // safe only while a write can never enter a handshake again.
    mbedtls_ssl_conf_renegotiation(&config, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
    mbedtls_ssl_conf_read_timeout(&config, handshakeReadTimeoutMs);
    MutexLock lock(sessionLock);
    rc = mbedtls_ssl_setup(&ssl, &config);
    if (rc != 0)
        return stepFailure(setupTetherly, "Error -0x%04x calling ssl setup when connecting to %s:%d, %s",
                           "Reverse SSL Error -0x%04x calling ssl setup when connecting to %s:%d, %s", rc);
    if (outgoing && !tetherly) {
        // The certificate must also name the host the client connected to.
        rc = mbedtls_ssl_set_hostname(&ssl, expectedName(host, hostAddress).c_str());
        if (rc != 0) return failure("Error -0x%04x calling ssl setup when connecting to %s:%d, %s", rc);
        // Only for an address host, so the callback can clear a name mismatch when the certificate
        // lists that address as an iPAddress.
        if (!hostAddress.empty()) mbedtls_ssl_set_verify(&ssl, verifyCallback, this);
    }
    mbedtls_ssl_set_bio(&ssl, this, sendCallback, recvCallback, recvTimeoutCallback);
    // Until both are cleared below, receive() caps each read at this deadline and counts records
    // that carry no handshake step.
    handshakeDeadline = deadline;
    watchingRecords = true;
    for (;;) {
        rc = mbedtls_ssl_handshake(&ssl);
        if (rc == 0) break;
        // A send found no room, so the loop waits for the lower stream without the lock and calls
        // the handshake again. A failed wait's code, such as MBEDTLS_ERR_SSL_TIMEOUT once the
        // deadline passed, becomes the result.
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE && !closing.load()) {
            const int waited = waitForLower(deadline);
            if (waited != 0) rc = waited;
        }
        // The deadline and the record watch are switched off on every way out, so reads after the
        // handshake have neither.
        if ((rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) || closing.load()) {
            handshakeDeadline = os::noDeadline;
            watchingRecords = false;
            return handshakeFailure(outgoing, rc);
        }
        // The session keeps a pointer to this config, so the shorter time-out applies from the
        // next round on.
        mbedtls_ssl_conf_read_timeout(&config, handshakeRetryTimeoutMs);
    }
    handshakeDeadline = os::noDeadline;
    watchingRecords = false;
    takePeerCertificate();
    established = true;
    wxString name;
    {
        MutexLock peer(peerLock);
        name = subject;
    }
    wxLogInfo("TLS session with %s:%d uses %s, server certificate \"%s\"", host, port,
              wxString::FromUTF8(mbedtls_ssl_get_version(&ssl)), name);
    return wxString();
}

// Runs under sessionLock right after the handshake; peerLock lets other threads read the texts
// while they are filled. Line breaks and tabs in the info text become blanks, and the 32-byte
// digest becomes 64 lower-case hex digits. If the digest fails, the fingerprint keeps its old
// value.
void TlsStream::takePeerCertificate() {
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl);
    if (!peer) return;
    MutexLock lock(peerLock);
    std::vector<char> text(1024, '\0');
    const int rc = mbedtls_x509_crt_info(text.data(), text.size(), "", peer);
    if (rc < 0) {
        certificateDetails = wxString::Format("Error %d getting peer certificate details", rc);
    } else {
        for (char& c : text)
            if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        certificateDetails = wxString::FromUTF8(text.data());
    }
    unsigned char digest[32];
    if (mbedtls_sha256_ret(peer->raw.p, peer->raw.len, digest, 0) == 0) {
        fingerprint.clear();
        for (unsigned char byte : digest) fingerprint += wxString::Format("%02x", static_cast<unsigned>(byte));
    }
    char name[512] = "";
    if (mbedtls_x509_dn_gets(name, sizeof name, &peer->subject) > 0) subject = wxString::FromUTF8(name);
}

// Called with sessionLock held: it lets go of the lock for the wait, so the other side can use the
// session, and takes it again before returning. After finish() it does not wait at all. Only Ok
// gives 0, a passed deadline gives MBEDTLS_ERR_SSL_TIMEOUT, and a stall sets sendStalled so that
// write() can report Stalled.
int TlsStream::waitForLower(os::Deadline deadline) {
    sessionLock.unlock();
    const StreamResult r = finalSends.load() ? StreamResult::failed(0) : lower->waitWritable(deadline);
    sessionLock.lock();
    switch (r.status) {
        case StreamStatus::Ok: return 0;
        case StreamStatus::TimedOut: return MBEDTLS_ERR_SSL_TIMEOUT;
        case StreamStatus::Stalled: sendStalled = true; break;
        default: break;
    }
    if (r.error != 0) errno = r.error;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Returns bytes, 0 at the peer's end or once closing, or a negative library code. Want-read,
// want-write and the library's read time-out only start another try, so a quiet peer does not end
// the read.
int TlsStream::sessionRead(uint8_t* buffer, size_t length) {
    MutexLock lock(sessionLock);
    for (;;) {
        int r = mbedtls_ssl_read(&ssl, buffer, length);
        if (r >= 0) return r;
        // The peer ended the stream: an orderly end, like a plain socket's.
        if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
        if (closing.load()) return 0;
        // An answer the read owes the peer (an alert) is sent out before
        // reading on; a write of the writer's still under way goes with it.
        while (r == MBEDTLS_ERR_SSL_WANT_WRITE && !closing.load()) {
            r = waitForLower(os::noDeadline);
            // After the wait, whatever the library still holds is pushed out; once it has all
            // gone, the loop treats that as want-read and reads on.
            if (r == 0) r = mbedtls_ssl_flush_output(&ssl);
            if (r == 0) r = MBEDTLS_ERR_SSL_WANT_READ;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_TIMEOUT) continue;
        return r;
    }
}

// writePending marks a write whose record the library still holds after a want-write; the library
// goes on with it when called again with the same data. Example: a 40000-byte write that meets a
// full socket, with a largest payload of 16384, is remembered as 16384 bytes, the share its record
// carries.
int TlsStream::sessionWrite(const uint8_t* buffer, size_t length) {
    MutexLock lock(sessionLock);
    for (;;) {
        int r;
        // The reader's flush sent the rest of the record, so the bytes it held are reported
        // without calling the library again.
        if (writePending && ssl.out_left == 0) {
            // The reader sent out the rest of this write's record.
            writePending = false;
            return static_cast<int>(writePendingLength);
        }
        if (!writePending && ssl.out_left != 0) {
            // The reader's alert, partly out: it goes first, else the library
            // would take this write for the one that left it.
            r = mbedtls_ssl_flush_output(&ssl);
        } else {
            r = mbedtls_ssl_write(&ssl, buffer, length);
            if (r >= 0) {
                writePending = false;
                return r;
            }
            if (r == MBEDTLS_ERR_SSL_WANT_WRITE && !writePending) {
                // The library keeps the record; the same call, once the
                // stream takes more, goes on with it.
                writePending = true;
                const int most = mbedtls_ssl_get_max_out_record_payload(&ssl);
                writePendingLength = most > 0 ? std::min(length, static_cast<size_t>(most)) : length;
            }
        }
        // Once closing, or when the wait fails, the write gives up; writeFailed then keeps
        // finish() from sending an alert into a broken record stream.
        if (!closing.load()) {
            if (r == MBEDTLS_ERR_SSL_WANT_WRITE) r = waitForLower(os::noDeadline);
            if (r == 0 || r == MBEDTLS_ERR_SSL_WANT_READ) continue;
        }
        writeFailed = true;
        return r;
    }
}

// Call only after the reader and writer have stopped. finalSends makes each send a single try
// without any wait, so a peer that reads nothing cannot hold up the close. The alert's result is
// not checked, and the lower stream is finished either way.
void TlsStream::finish() {
    finalSends = true;
    if (established.load() && !writeFailed.load()) {
        MutexLock lock(sessionLock);
        mbedtls_ssl_close_notify(&ssl);
    }
    lower->finish();
}

// Example: with the handshake deadline 3200 ms away, a read asked for 5000 ms, or for no limit
// (0), waits 3200 ms; once the deadline has passed, it fails at once with MBEDTLS_ERR_SSL_TIMEOUT.
int TlsStream::receive(unsigned char* data, size_t length, uint32_t timeoutMs) {
    uint32_t wait = timeoutMs;
    if (handshakeDeadline != os::noDeadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(handshakeDeadline - os::Clock::now()).count();
        if (left <= 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        if (wait == 0 || static_cast<uint64_t>(left) < wait) wait = static_cast<uint32_t>(left);
    }
    // Waiting for the peer holds nobody up: see sessionLock.
    sessionLock.unlock();
    const StreamResult r = lower->readWithin(data, length, wait == 0 ? os::forever : std::chrono::milliseconds(wait));
    sessionLock.lock();
    if (r.error != 0) errno = r.error;
    switch (r.status) {
        case StreamStatus::Ok:
            if (watchingRecords && !watchRecords(data, r.bytes)) return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
            return static_cast<int>(r.bytes);
        case StreamStatus::Ended: return 0;
        case StreamStatus::WouldBlock: return MBEDTLS_ERR_SSL_WANT_READ;
        case StreamStatus::TimedOut: return MBEDTLS_ERR_SSL_TIMEOUT;
        default:
            return (r.error == ECONNRESET || r.error == EPIPE) ? MBEDTLS_ERR_NET_CONN_RESET
                                                               : MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

// Follows the record layer across reads. headerBytes and bodyBytesLeft keep their place between
// calls, so a header split over two reads is put together and bodies are skipped. Bytes 3 and 4 of
// the header give the body length: header 22 03 03 00 2a opens a 42-byte handshake record and
// resets the count, while an alert or an empty record adds one. Reaching idleRecordLimit fails the
// handshake.
bool TlsStream::watchRecords(const unsigned char* data, size_t length) {
    constexpr unsigned char changeCipherSpec = 20, handshakeRecord = 22;
    size_t at = 0;
    while (at < length) {
        if (bodyBytesLeft > 0) {
            const size_t taken = std::min(bodyBytesLeft, length - at);
            bodyBytesLeft -= taken;
            at += taken;
            continue;
        }
        recordHeader[headerBytes++] = data[at++];
        if (headerBytes < sizeof recordHeader) continue;
        headerBytes = 0;
        bodyBytesLeft = static_cast<size_t>(recordHeader[3]) << 8 | recordHeader[4];
        // Judged by its header: the library passes over a warning alert
        // without a word, reading the next record in the same call.
        const bool step =
            bodyBytesLeft > 0 && (recordHeader[0] == handshakeRecord || recordHeader[0] == changeCipherSpec);
        idleRecords = step ? 0 : idleRecords + 1;
        if (idleRecords >= idleRecordLimit) {
            idleRecordsFailed = true;
            return false;
        }
    }
    return true;
}

// Runs under sessionLock, so it never waits: a full socket gives MBEDTLS_ERR_SSL_WANT_WRITE, and
// the caller then waits in waitForLower. After close(), sends fail with EPIPE, except once
// finish() has begun, when the close alert gets a single try and no want-write.
int TlsStream::sendToLower(const unsigned char* data, size_t length) {
    // After a close only the last alert goes out, and never waits: a peer
    // that stopped reading does not get to hold the close.
    const bool last = finalSends.load();
    if (closing.load() && !last) {
        errno = EPIPE;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    // Never waits: the session's lock is held here (waitForLower waits).
    const StreamResult r = lower->writeSome(data, length);
    if (r.ok() && r.bytes > 0) return static_cast<int>(r.bytes);
    if (r.error != 0) errno = r.error;
    if (r.status == StreamStatus::WouldBlock) return last ? MBEDTLS_ERR_NET_SEND_FAILED : MBEDTLS_ERR_SSL_WANT_WRITE;
    if (last) return MBEDTLS_ERR_NET_SEND_FAILED;
    // A reset or broken pipe becomes MBEDTLS_ERR_NET_CONN_RESET. Anything else, including a send
    // that took nothing and reported no error, becomes MBEDTLS_ERR_NET_SEND_FAILED.
    return (r.error == EPIPE || r.error == ECONNRESET) ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

// The library calls these only from inside the calls above, all made with
// sessionLock held.
int TlsStream::sendCallback(void* context, const unsigned char* data, size_t length) {
    return static_cast<TlsStream*>(context)->sendToLower(data, length);
}

int TlsStream::recvCallback(void* context, unsigned char* data, size_t length) {
    return static_cast<TlsStream*>(context)->receive(data, length, 0);
}

int TlsStream::recvTimeoutCallback(void* context, unsigned char* data, size_t length, uint32_t timeoutMs) {
    return static_cast<TlsStream*>(context)->receive(data, length, timeoutMs);
}

int TlsStream::verifyCallback(void* context, mbedtls_x509_crt* certificate, int depth, uint32_t* flags) {
    const TlsStream& session = *static_cast<const TlsStream*>(context);
    if (depth != 0 || !(*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) || session.hostAddress.empty()) return 0;
    // iPAddress entries are kept raw, [7] with the 4 or 16 address bytes.
    constexpr int ipAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
    for (const mbedtls_x509_sequence* name = &certificate->subject_alt_names; name; name = name->next) {
        if (name->buf.p == nullptr || name->buf.tag != ipAddressTag) continue;
        if (name->buf.len == session.hostAddress.size() &&
            std::memcmp(name->buf.p, session.hostAddress.data(), name->buf.len) == 0) {
            *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
            break;
        }
    }
    return 0;
}

// Tetherly: the link comes first, then prepare and a handshake with a fresh deadline. Direct:
// prepare comes first, then the TCP connect for an outgoing stream, whose handshake deadline
// starts only after that connect. An accepted socket keeps the deadline set at construction, so
// prepare's time, a password prompt included, counts against it.
wxString TlsStream::connect() {
    if (route == Route::Tetherly) {
        // The link comes first. The peer answered the rendezvous rather than
        // our connect: the session is still ours to open, but no server name
        // is checked.
        wxString failure = lower->connect();
        if (!failure.empty()) return failure;
        failure = prepare(false);
        if (failure.empty()) failure = handshake(false, os::deadlineIn(handshakeLimit));
        if (!failure.empty()) {
            wxLogInfo("%s", failure);
            // A failed connect leaves no link running behind it.
            lower->finish();
        }
        return failure;
    }
    const wxString failure = prepare(connectsOut);
    if (!failure.empty()) return failure;
    os::Deadline deadline = acceptDeadline;
    if (connectsOut) {
        if (!lower->connect().empty()) {
            // The lower stream's own text is dropped; only whether the host was unknown shows,
            // through the library's code and text.
            const int code = lower->hostUnknown() ? MBEDTLS_ERR_NET_UNKNOWN_HOST : MBEDTLS_ERR_NET_CONNECT_FAILED;
            return wxString::Format("Error -0x%04x calling ssl net connect to %s:%d, %s", magnitude(code), host, port,
                                    errorText(code));
        }
        deadline = os::deadlineIn(handshakeLimit);
    }
    return handshake(connectsOut, deadline);
}

// Takes errno from the failed call. EAGAIN, EWOULDBLOCK or no error become EIO, so a failed TLS
// result never reads as a would-block or as having no reason. The library code goes in `code`.
StreamResult TlsStream::failedResult(int code, size_t bytes) const {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == 0) err = EIO;
    StreamResult result = StreamResult::failed(err, bytes);
    result.code = code;
    return result;
}

StreamResult TlsStream::read(uint8_t* buffer, size_t length) {
    const int r = sessionRead(buffer, length);
    if (r > 0) return StreamResult::done(static_cast<size_t>(r));
    if (r == 0) return StreamResult::ended();
    return failedResult(r, 0);
}

// Each sessionWrite sends at most one record's payload, so the loop repeats; e.g. 40000 bytes with
// a largest payload of 16384 take three calls. A failure reports the bytes sent before it, and
// `more` is not passed on.
StreamResult TlsStream::write(const uint8_t* data, size_t length, bool) {
    size_t sent = 0;
    while (sent < length) {
        const int r = sessionWrite(data + sent, length - sent);
        if (r <= 0) {
            StreamResult result = failedResult(r, sent);
            // The owner says why it gives up.
            if (sendStalled.load()) result.status = StreamStatus::Stalled;
            return result;
        }
        sent += static_cast<size_t>(r);
    }
    return StreamResult::done(sent);
}

// An established session asks the lower stream to keep its sending side, so that finish() can
// still send the close alert; before the handshake, the lower stream is closed outright.
void TlsStream::close() {
    closing = true;
    // An established session still sends its close alert in finish().
    if (established.load())
        lower->closeKeepingSends();
    else
        lower->close();
}

// Copies are taken under peerLock, because the handshake thread fills these fields.
wxString TlsStream::peerCertificateDetails() {
    MutexLock lock(peerLock);
    return certificateDetails;
}

wxString TlsStream::peerCertificateFingerprint() {
    MutexLock lock(peerLock);
    return fingerprint;
}
