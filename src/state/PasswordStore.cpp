/*
 * Converts the list of saved device passwords to and from the text kept in the configuration. read
 * takes either a plain comma list or the prefixed form, which it Base64-decodes into nonce,
 * ciphertext and tag, opens with AES-256-GCM under the key from the key file, and parses back into
 * triples of length-prefixed fields. protect runs the same steps the other way: it writes each
 * entry as three length-prefixed fields, seals them under a fresh random nonce, and Base64-encodes
 * the nonce, ciphertext and tag after the prefix. Key bytes and plain text are wiped once they are
 * no longer needed. find, store and forget act on the first entry with a given key.
 */
#include "state/PasswordStore.h"

#include <mbedtls/gcm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/RandomSource.h"
#include "os/PrivateFile.h"

namespace passwords {

namespace {

// Seeded once; draws are locked inside.
RandomSource& random() {
    // One source makes both the key in loadKey and every nonce in protect; a function-local static
    // is built on the first call, and C++11 makes that first build thread-safe.
    static RandomSource source;
    return source;
}

// isProtected looks only at this prefix, and read strips it before decoding, so a plain list must
// never start with it.
constexpr const char* prefix = "enc1:";
// 32 bytes gives AES-256 (setkey is passed 256 bits); the sealed bytes are laid out as a 12-byte
// nonce, a ciphertext as long as the plain text, and a 16-byte tag.
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
// Ties the sealed text to its use: it cannot be passed off as another value.
constexpr unsigned char context[] = "kxclient saved device passwords";

// URL-safe Base64 without padding: no "$", "\\" or "," and nothing the
// configuration file escapes.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each full group of 3 bytes becomes 4 characters; a last group of 1 byte gives 2 characters and
// one of 2 bytes gives 3, with no padding. Example: 4 bytes give 4 + 2 = 6 characters, which is
// what the reserve works out: (4*4+2)/3 = 6.
std::string encode64(const std::vector<uint8_t>& in) {
    std::string out;
    out.reserve((in.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    const size_t rest = in.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// Adds 6 bits per character and emits a byte once 8 are gathered; fewer than 8 bits left at the
// end are dropped, so "AAA" (18 bits) gives 2 bytes. A length of 4n+1 is refused because a lone
// last character holds only 6 bits, not a whole byte. v keeps shifting left, but unsigned overflow
// only drops high bits, and no more than the lowest 14 are ever read.
bool decode64(const std::string& in, std::vector<uint8_t>& out) {
    out.clear();
    if (in.size() % 4 == 1) return false;
    uint32_t v = 0;
    int bits = 0;
    for (char c : in) {
        const char* at = std::find(alphabet, alphabet + 64, c);
        if (at == alphabet + 64) return false;
        v = (v << 6) | static_cast<uint32_t>(at - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(v >> bits));
        }
    }
    return true;
}

// Owns one mbedtls GCM context for a single key. ok stays false when the key is not 32 bytes or
// setkey fails, and then seal and open return false without using the context. The context is
// initialised before setkey, so the destructor can always free it.
class Gcm {
public:
    explicit Gcm(const std::vector<uint8_t>& key) {
        mbedtls_gcm_init(&ctx);
        ok = key.size() == keySize &&
             mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key.data(), static_cast<unsigned>(keySize * 8)) == 0;
    }
    ~Gcm() { mbedtls_gcm_free(&ctx); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    // Encrypts plain.size() bytes into out and writes the 16-byte tag; the context string is fed
    // in as additional data without its terminating NUL, so a tag only checks out for the same
    // context.
    bool seal(const uint8_t* nonce, const std::string& plain, uint8_t* out, uint8_t* tag) {
        return ok && mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, plain.size(), nonce, nonceSize, context,
                                               sizeof context - 1, reinterpret_cast<const unsigned char*>(plain.data()),
                                               out, tagSize, tag) == 0;
    }
    // Succeeds only when the tag matches both the ciphertext and the context, so a wrong key or
    // any changed byte fails here and not later in parsing.
    bool open(const uint8_t* nonce, const uint8_t* sealed, size_t size, const uint8_t* tag, uint8_t* out) {
        return ok && mbedtls_gcm_auth_decrypt(&ctx, size, nonce, nonceSize, context, sizeof context - 1, tag, tagSize,
                                              sealed, out) == 0;
    }

private:
    mbedtls_gcm_context ctx;
    bool ok = false;
};

// Clears key material and plain text before the memory is given back.
template <class Bytes>
void wipe(Bytes& bytes) {
    // Writing through a volatile pointer stops the compiler from dropping these stores as dead
    // just before the buffer is freed; the size stays the same and only the contents become zero.
    volatile auto* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

enum class KeyUse { read, create };

// Yields a key of exactly keySize bytes, or false with `why` set. There are at most two rounds:
// read the file; if it is missing and use is create, make a random key and create the file; if
// another process created it first (EEXIST), the second round reads that one. With KeyUse::read a
// missing file is an error, so opening never makes a key that could not open existing data.
bool loadKey(const wxString& keyFile, KeyUse use, std::vector<uint8_t>& key, wxString& why) {
    if (keyFile.empty()) {
        why = "no configuration file to keep the key beside";
        return false;
    }
    const std::string path(keyFile.utf8_str());
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string reason;
        switch (os::readPrivateFile(path, keySize, key, reason)) {
            case os::PrivateFileResult::ok:
                // A file that reads but has another length is treated as damaged, and what was
                // read is wiped first.
                if (key.size() == keySize) return true;
                wipe(key);
                why = "the key file " + keyFile + " is damaged";
                return false;
            case os::PrivateFileResult::refused:
                why = "the key file " + keyFile + " is not used: " + wxString::FromUTF8(reason.c_str());
                return false;
            case os::PrivateFileResult::missing: break;
        }
        if (use == KeyUse::read) {
            why = "the key file " + keyFile + " is missing";
            return false;
        }
        std::vector<uint8_t> fresh(keySize);
        if (!random().fill(fresh.data(), fresh.size())) {
            why = "no random key could be made";
            return false;
        }
        const bool made = os::createPrivateFile(path, fresh, reason);
        if (made) {
            key.swap(fresh);
            return true;
        }
        wipe(fresh);
        // Someone made it at the same moment: read theirs once.
        if (errno != EEXIST) {
            why = "the key file " + keyFile + " cannot be made: " + wxString::FromUTF8(reason.c_str());
            return false;
        }
    }
    // Only reached when both rounds found the file missing and then lost the race to create it.
    why = "the key file " + keyFile + " cannot be read";
    return false;
}

// Each field as "<length>:<UTF-8 bytes>", so any text fits.
void appendField(std::string& out, const wxString& text) {
    // Writes "<length>:<bytes>": "ab" gives "2:ab" and an empty text gives "0:". A failed
    // conversion (no data) is written as the empty text.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t length = utf8.data() ? utf8.length() : 0;
    out += std::to_string(length);
    out += ':';
    if (length) out.append(utf8.data(), length);
}

// Reads one field at `at` and moves `at` past it. It refuses an empty length, any non-digit, and
// more than 9 digits, which keeps the length below 10^9 with no overflow, and also a length longer
// than the bytes left. Example: for "2:ab0:" at 0, the colon is at 1, the length is 2, the text is
// "ab" and at becomes 4; the next call reads "" and at becomes 6.
bool takeField(const std::string& in, size_t& at, wxString& text) {
    const size_t colon = in.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 9) return false;
    size_t length = 0;
    for (size_t i = at; i < colon; ++i) {
        if (in[i] < '0' || in[i] > '9') return false;
        length = length * 10 + static_cast<size_t>(in[i] - '0');
    }
    if (length > in.size() - colon - 1) return false;
    text = wxString::FromUTF8(in.data() + colon + 1, length);
    at = colon + 1 + length;
    return true;
}

// Splits at every comma, keeping empty tokens, and pairs the tokens in order as key and password;
// an unpaired last token is dropped. Example: "a,1,b" gives only (a,1). Pairs get an empty
// identity, so find gives them to any server.
List readPlain(const wxString& stored) {
    List list;
    wxString rest = stored;
    std::vector<wxString> tokens;
    for (;;) {
        const int comma = rest.Find(',');
        if (comma == wxNOT_FOUND) {
            tokens.push_back(rest);
            break;
        }
        tokens.push_back(rest.Left(comma));
        rest = rest.Mid(comma + 1);
    }
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) list.push_back({tokens[i], tokens[i + 1], wxString()});
    return list;
}

}  // namespace

bool isProtected(const wxString& stored) { return stored.StartsWith(prefix); }

// An empty value is an empty list and needs no key file; a value without the prefix is read as a
// plain list.
std::optional<List> read(const wxString& stored, const wxString& keyFile, wxString& why) {
    if (stored.empty()) return List();
    if (!isProtected(stored)) return readPlain(stored);

    std::vector<uint8_t> sealed;
    // Fewer than 28 bytes cannot hold nonce and tag; exactly 28 bytes is a sealed empty text and
    // gives an empty list.
    if (!decode64(std::string(stored.Mid(wxStrlen(prefix)).utf8_str()), sealed) ||
        sealed.size() < nonceSize + tagSize) {
        why = "the saved passwords are damaged";
        return std::nullopt;
    }
    std::vector<uint8_t> key;
    if (!loadKey(keyFile, KeyUse::read, key, why)) return std::nullopt;
    const size_t size = sealed.size() - nonceSize - tagSize;
    std::string plain(size, '\0');
    // The GCM context keeps its own key schedule, so the key vector can be wiped as soon as the
    // context is built.
    Gcm gcm(key);
    wipe(key);
    if (!gcm.open(sealed.data(), sealed.data() + nonceSize, size, sealed.data() + nonceSize + size,
                  reinterpret_cast<uint8_t*>(&plain[0]))) {
        why = "the saved passwords do not open with the key in " + keyFile;
        return std::nullopt;
    }
    List list;
    size_t at = 0;
    // Fields come in triples of key, password and identity; a cut-off triple or a bad length marks
    // the whole value as damaged. The plain text is wiped on both paths.
    while (at < plain.size()) {
        Entry e;
        if (!takeField(plain, at, e.key) || !takeField(plain, at, e.password) || !takeField(plain, at, e.identity)) {
            wipe(plain);
            why = "the saved passwords are damaged";
            return std::nullopt;
        }
        list.push_back(std::move(e));
    }
    wipe(plain);
    return list;
}

std::optional<wxString> protect(const List& list, const wxString& keyFile, wxString& why) {
    // An empty list becomes the empty text without loading or creating a key file.
    if (list.empty()) return wxString();
    std::string plain;
    for (const Entry& e : list) {
        appendField(plain, e.key);
        appendField(plain, e.password);
        appendField(plain, e.identity);
    }
    std::vector<uint8_t> key;
    if (!loadKey(keyFile, KeyUse::create, key, why)) {
        wipe(plain);
        return std::nullopt;
    }
    // One buffer receives the nonce, then the ciphertext, then the tag, in the layout that read
    // splits apart again.
    std::vector<uint8_t> sealed(nonceSize + plain.size() + tagSize);
    Gcm gcm(key);
    wipe(key);
    // A fresh random nonce for every write: one key never sees a nonce twice
    // in practice (96 random bits).
    const bool sealedOk =
        random().fill(sealed.data(), nonceSize) &&
        gcm.seal(sealed.data(), plain, sealed.data() + nonceSize, sealed.data() + nonceSize + plain.size());
    wipe(plain);
    if (!sealedOk) {
        why = "the passwords could not be encrypted";
        return std::nullopt;
    }
    // The Base64 alphabet is plain ASCII, so FromAscii keeps it as it is.
    return wxString(prefix) + wxString::FromAscii(encode64(sealed).c_str());
}

// Commas would break the plain list, which read splits at every comma; the identity is not
// checked.
bool storable(const wxString& key, const wxString& password) {
    return key.Find(',') == wxNOT_FOUND && password.Find(',') == wxNOT_FOUND;
}

// Only the first entry with this key counts: if its identity is set and differs, the result is ""
// even when a later entry would match.
wxString find(const List& list, const wxString& key, const wxString& identity) {
    for (const Entry& e : list) {
        if (e.key != key) continue;
        return e.identity.empty() || e.identity == identity ? e.password : wxString();
    }
    return wxString();
}

// Example: storing ("s.5", "pw", "id") into an empty list appends it and returns true; storing the
// same triple again returns false, and a new password or identity overwrites the entry in place.
bool store(List& list, const wxString& key, const wxString& password, const wxString& identity) {
    if (!storable(key, password)) return false;
    for (Entry& e : list) {
        if (e.key != key) continue;
        if (e.password == password && e.identity == identity) return false;
        e.password = password;
        e.identity = identity;
        return true;
    }
    list.push_back({key, password, identity});
    return true;
}

bool forget(List& list, const wxString& key) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.key == key; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace passwords
