/*
 * Creates the key server's self-signed TLS certificate with a new P-256 key and reports the
 * SHA-256 fingerprint that clients pin. MakeSelfSignedCertificate builds and signs the whole
 * certificate in memory, then writes the key file before the certificate file, and only then
 * computes the fingerprint. CertificateFingerprint reads an existing PEM certificate back and
 * passes it to the same Fingerprint helper, so both print the same colon-separated form. Every
 * failure throws std::runtime_error; errors during creation carry the prefix that Fail adds.
 */
#include "Certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace keyserver {

namespace {

// Adapts an OpenSSL free function to unique_ptr, so every early throw from Fail releases the key,
// the certificate and the serial number without explicit cleanup.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Certificate creation reports all of its failures here, so callers see one message prefix;
// CertificateFingerprint throws its own messages without it.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("cannot make the TLS certificate: " + what);
}

bool IsAddress(const std::string& name) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Each digest byte becomes two uppercase hex digits, with a colon before every byte but the first:
// bytes 0xAB, 0x0C give "AB:0C", and a 32-byte SHA-256 gives 95 characters. pair holds ":XX" plus
// its terminator.
std::string Fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!X509_digest(cert, EVP_sha256(), digest, &length)) Fail("digest");
    std::string text;
    char pair[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
        text += pair;
    }
    return text;
}

} // namespace

std::string MakeSelfSignedCertificate(const std::string& keyPath, const std::string& certificatePath,
                                      const CertificateRequest& request) {
    // The first name becomes the common name, so an empty list is refused before any key is
    // generated.
    if (request.names.empty()) Fail("no name");
    Key key(EVP_EC_gen("P-256"));
    if (!key) Fail("key generation");
    Cert cert(X509_new());
    if (!cert) Fail("out of memory");
    // Version value 2 selects X.509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    {
        // A random positive serial number.
        std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_new());
        // 127 random bits with no forced top or bottom bit give a non-negative value below 2^127,
        // which is written straight into the certificate's serial number field.
        if (!bn || !BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
            !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
            Fail("serial number");
    }
    // Validity is counted in whole days from now. For example, startDays -1 and days 3650 give
    // notBefore = now - 86400 s and notAfter = now + 3649 * 86400 s. The day counts are added as
    // int and only then widened to long.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(request.startDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(request.startDays + request.days) * 86400);
    X509_set_pubkey(cert.get(), key.get());
    // The subject is CN = first name plus a fixed O. The same name object becomes the issuer,
    // which is what makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(request.names.front().c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Drovanix key server"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    std::string alt;
    for (const std::string& n : request.names) alt += (alt.empty() ? "" : ",") + std::string(IsAddress(n) ? "IP:" : "DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject in the context, so extensions that refer to the
    // issuer resolve against itself.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Adds four extensions: the name list, not a CA, signatures only, and server authentication.
    // Any extension that OpenSSL cannot build from its text aborts the whole creation.
    for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, alt},
                                     {NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext || !X509_add_ext(cert.get(), ext, -1)) Fail("extension " + value);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension, because a change made later would not be
    // covered by the signature.
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) Fail("signature");

    // O_EXCL makes the call fail rather than overwrite an existing key file, and mode 0600 applies
    // from the moment of creation.
    const int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + keyPath);
    // When fdopen fails, the descriptor is closed directly. Otherwise fclose closes it, after
    // fflush and fsync have put the key on the disk.
    FILE* out = ::fdopen(fd, "w");
    const bool keyWritten = out && PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) &&
                            std::fflush(out) == 0 && ::fsync(fd) == 0;
    if (out) std::fclose(out);
    else ::close(fd);
    // The key file is written first. If a later step fails, that file stays on the disk, and a new
    // call with the same keyPath then stops at the exclusive create.
    if (!keyWritten) Fail("cannot write " + keyPath);
    // "x" in the mode makes fopen refuse an existing certificate file, just as O_EXCL does for the
    // key.
    FILE* certOut = std::fopen(certificatePath.c_str(), "wx");
    const bool certWritten = certOut && PEM_write_X509(certOut, cert.get());
    if (certOut) std::fclose(certOut);
    if (!certWritten) Fail("cannot write " + certificatePath);
    return Fingerprint(cert.get());
}

// Only the first PEM certificate in the file is read, so for a chain file the fingerprint is that
// of the leading certificate.
std::string CertificateFingerprint(const std::string& certificatePath) {
    FILE* in = std::fopen(certificatePath.c_str(), "r");
    if (!in) throw std::runtime_error("cannot read the certificate " + certificatePath);
    Cert cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    if (!cert) throw std::runtime_error(certificatePath + " holds no PEM certificate");
    return Fingerprint(cert.get());
}

} // namespace keyserver
