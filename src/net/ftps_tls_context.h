#pragma once
// The TLS side of one FTPS connection's lifetime: the client context, and
// the session the data connections resume, which is the control
// connection's own.
#include <openssl/ssl.h>

#include "net/net_socket.h"

namespace tw {

class TFtpsTlsContext {
 public:
  TFtpsTlsContext() = default;
  ~TFtpsTlsContext();
  // OpenSSL holds a pointer to this object for its ticket callback.
  TFtpsTlsContext(const TFtpsTlsContext&) = delete;
  TFtpsTlsContext& operator=(const TFtpsTlsContext&) = delete;

  // The client context, made on first use; null with `err` set when OpenSSL
  // cannot make one.
  SSL_CTX* Context(TNetError& err);
  // A new control connection finished its handshake: from now on only its
  // tickets count, and those of an earlier one are forgotten.
  void ControlStarted(SSL* control);
  // A session for the next data connection to resume: an unused copy of
  // the control connection's newest ticket, else of its own session. The
  // caller frees it; null when there is none.
  SSL_SESSION* DataSession(SSL* control) const;

 private:
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);
  void Forget();

  SSL_CTX* ctx_ = nullptr;
  SSL* control_ = nullptr;
  // Never itself offered in a handshake: OpenSSL will not offer a TLS 1.3
  // session a second time once a connection resumed it, while the server
  // takes the same ticket again, so each data connection gets a copy.
  SSL_SESSION* ticket_ = nullptr;
};

}  // namespace tw
