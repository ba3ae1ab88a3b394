#pragma once

#include <string>
#include <vector>

namespace keyserver {

// The key server's own TLS certificate: a self-signed certificate for an
// EC P-256 key, made at init. Clients that do not trust it through their
// trust store pin its SHA-256 fingerprint.
struct CertificateRequest {
    // Names the certificate is for (DNS names or IP addresses, in its
    // subject alternative names; the first is also its common name).
    std::vector<std::string> names;
    // Valid from `startDays` days from now (negative: in the past) for
    // `days` days.
    int startDays = 0;
    int days = 3650;
};

// Writes the key (PEM, mode 0600, created anew) and the certificate (PEM)
// and returns the certificate's fingerprint. Throws std::runtime_error.
std::string MakeSelfSignedCertificate(const std::string& keyPath, const std::string& certificatePath,
                                      const CertificateRequest& request);

// "AB:CD:..." : the SHA-256 of the certificate's DER bytes, as openssl
// x509 -fingerprint -sha256 prints it.
std::string CertificateFingerprint(const std::string& certificatePath);

} // namespace keyserver
