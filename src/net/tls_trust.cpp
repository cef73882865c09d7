#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/str_utils.h"
#include "platform/private_files.h"

namespace tw {

namespace {

// The system's certificate authorities, read once for the whole process:
// parsing the bundle takes tens of milliseconds, which each worker's
// session would otherwise pay again. OpenSSL locks the store for the checks
// that share it.
X509_STORE* SystemTrustStore() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

}  // namespace

SSL_CTX* NewFtpsClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (X509_STORE* store = SystemTrustStore())
    SSL_CTX_set1_cert_store(ctx, store);
  else
    SSL_CTX_set_default_verify_paths(ctx);
  // The chain is judged after the handshake, so that an untrusted server can
  // be reported with its fingerprint instead of a bare handshake failure.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // Many servers close data connections without close_notify; the final
  // reply on the control channel tells whether the transfer was complete.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  return ctx;
}

std::string CertificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || !X509_digest(cert, EVP_sha256(), md, &len)) return {};
  std::string out;
  char hex[4];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

TTrustedCertificates::TTrustedCertificates(std::string config_folder)
    : folder_(std::move(config_folder)) {
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

std::string TTrustedCertificates::FilePath() const {
  return folder_.empty() ? std::string() : folder_ + "trusted_certificates.txt";
}

bool TTrustedCertificates::IsTrusted(const std::string& fingerprint) const {
  if (folder_.empty() || fingerprint.empty()) return false;
  std::ifstream in(FilePath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string fp;
    fields >> fp;
    if (SameText(fp, fingerprint)) return true;
  }
  return false;
}

bool TTrustedCertificates::Trust(const std::string& fingerprint, const std::string& host) {
  if (folder_.empty() || fingerprint.empty()) return false;
  if (IsTrusted(fingerprint)) return true;
  mkdir(folder_.c_str(), 0700);
  std::FILE* out = OpenFile(FilePath(), "a");
  if (!out) return false;
  const std::string line = fingerprint + ' ' + host + '\n';
  const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  return std::fclose(out) == 0 && written;
}

bool CheckServerCertificate(SSL* ssl, const std::string& host, const TTrustedCertificates& trusted,
                            std::string& fingerprint, std::string& message) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) {
    message = "The server sent no certificate";
    return false;
  }
  fingerprint = CertificateFingerprint(cert);
  std::string why;
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    why = X509_verify_cert_error_string(verify);
  } else {
    int named = X509_check_host(cert, host.c_str(), host.size(), 0, nullptr);
    if (named != 1) named = X509_check_ip_asc(cert, host.c_str(), 0);
    if (named != 1) why = "the certificate is not issued for " + host;
  }
  X509_free(cert);
  if (why.empty() || trusted.IsTrusted(fingerprint)) return true;
  message =
      "The server's certificate is not trusted (" + why + "). SHA-256 fingerprint: " + fingerprint;
  return false;
}

}  // namespace tw
