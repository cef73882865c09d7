#pragma once
// The TLS side of one FTPS connection's lifetime: the client context, and
// the session tickets the server hands out so that data connections can
// resume the control connection's session.
#include <openssl/ssl.h>

#include <deque>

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
  // Forgets the tickets of an earlier control connection.
  void ClearSessions();
  // A session for the next data connection: the newest ticket, else the
  // control connection's own session. The caller owns the reference and
  // hands it back with Return.
  SSL_SESSION* TakeSession(SSL* control);
  void ReturnSession(SSL_SESSION* session);

 private:
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  SSL_CTX* ctx_ = nullptr;
  // Tickets the server handed out on any of our connections, newest last;
  // with TLS 1.3 a server may accept each for one resumption only.
  std::deque<SSL_SESSION*> sessions_;
};

}  // namespace tw
