/*
 * Builds the test certificates once per process by writing a shell script of openssl commands into
 * a TempDir and running it. ok() and log() report the outcome, and path() names the files the
 * script made. Because the instance is a function-local static, the directory and its files remain
 * until the process exits.
 */
#include "support/TestCertificates.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kxtest {

// The static is built on the first call and destroyed at process exit, which removes its
// directory. Later calls return the same object, even after a failed generation.
const Certificates& Certificates::get() {
    static Certificates made;
    return made;
}

Certificates::Certificates() : dir("kxcerts") {
    // With set -e the script stops at the first failing openssl command, so the exit status
    // reflects every step. ca() makes a self-signed root; leaf() signs a new key's request with
    // the named CA and adds the subject alternative name and extended key usage from an extension
    // file. The password is spliced into the script text.
    const std::string script = R"(set -e
cd ")" + dir.path() + R"("
ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2"; }
leaf() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3"
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$4" "$5" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 -out "$1.pem" -extfile "$1.ext"
}
ca ca "kx test CA"
ca otherca "kx other CA"
leaf server ca localhost DNS:localhost serverAuth
leaf stranger otherca localhost DNS:localhost serverAuth
leaf misnamed ca elsewhere.test DNS:elsewhere.test serverAuth
leaf client ca "kx test client" DNS:client.test clientAuth
leaf ipsan ca "kx address server" IP:127.0.0.1 serverAuth
# Expired: only the CA tool takes dates in the past.
mkdir db && : > db/index.txt && echo 01 > db/serial
printf '[ca]\ndefault_ca=t\n[t]\nunique_subject=no\ndatabase=db/index.txt\nserial=db/serial\nnew_certs_dir=db\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n[p]\ncommonName=supplied\n' > ca.cnf
openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost"
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem -notext -startdate 20200101000000Z -enddate 20200201000000Z
openssl req -newkey rsa:2048 -nodes -keyout future.key -out future.csr -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost"
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in future.csr -out future.pem -notext -startdate 20900101000000Z -enddate 20910101000000Z
# Client certificate and its key in one file, the key protected in both forms.
# PKCS#8 with triple DES and PBKDF2 over HMAC-SHA1: the TLS library reads no
# other PKCS#8 encryption (OpenSSL's defaults, AES and HMAC-SHA256, it cannot).
openssl pkcs8 -topk8 -in client.key -v2 des3 -v2prf hmacWithSHA1 -passout pass:)" +
                               keyPassword + R"( -out client-pkcs8.key
openssl rsa -in client.key -aes256 -traditional -passout pass:)" +
                               keyPassword + R"( -out client-traditional.key
cat client.pem client.key > client-plain.pem
cat client.pem client-pkcs8.key > client-pkcs8.pem
cat client.pem client-traditional.key > client-traditional.pem
)";
    // The script sits in the certificate folder itself, so it is removed along with that folder.
    const std::string file = dir.path() + "/make.sh";
    // The temporary stream is flushed and closed at the end of this statement, before sh reads the
    // file.
    std::ofstream(file) << script;
    // Both stdout and stderr go to make.log, and only a zero exit status counts as generated.
    generated = std::system(("sh " + file + " > " + dir.path() + "/make.log 2>&1").c_str()) == 0;
    // The log is kept whether or not generation worked, so a failed run can show what openssl
    // reported.
    std::ifstream in(dir.path() + "/make.log");
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kxtest
