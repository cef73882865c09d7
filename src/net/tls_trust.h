#pragma once
// Certificate checks for FTPS: the system's trust store first, then the
// fingerprints a user chose to trust, kept in the configuration folder.
#include <openssl/ssl.h>

#include <string>

namespace tw {

// A client context for FTPS: system CA paths, TLS 1.2 or later, and a
// client session cache so the data channel can resume the control session.
SSL_CTX* NewFtpsClientContext();

// "AB:CD:..." (SHA-256 of the DER certificate, upper-case hexadecimal).
std::string CertificateFingerprint(X509* cert);

// The user's trusted fingerprints: "trusted_certificates.txt" in the
// configuration folder, one line a certificate: fingerprint, blank, host.
class TTrustedCertificates {
 public:
  explicit TTrustedCertificates(std::string config_folder);
  bool IsTrusted(const std::string& fingerprint) const;
  // Adds the fingerprint (once); false when the file cannot be written.
  bool Trust(const std::string& fingerprint, const std::string& host);
  std::string FilePath() const;

 private:
  std::string folder_;
};

// Checks the peer certificate of a finished handshake. True when the chain
// verifies and names `host`, or when its fingerprint is trusted. Otherwise
// `message` says why and names the SHA-256 fingerprint.
bool CheckServerCertificate(SSL* ssl, const std::string& host, const TTrustedCertificates& trusted,
                            std::string& fingerprint, std::string& message);

}  // namespace tw
