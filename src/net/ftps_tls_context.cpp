// FTPS client context and session tickets.
#include "net/ftps_tls_context.h"

#include "net/net_errors.h"
#include "net/tls_trust.h"

namespace tw {

TFtpsTlsContext::~TFtpsTlsContext() {
  ClearSessions();
  if (ctx_) SSL_CTX_free(ctx_);
}

SSL_CTX* TFtpsTlsContext::Context(TNetError& err) {
  if (ctx_) return ctx_;
  ctx_ = NewFtpsClientContext();
  if (!ctx_) {
    err.Set(ftpeTlsFailed, OpenSslErrorText());
    return nullptr;
  }
  SSL_CTX_set_app_data(ctx_, this);
  SSL_CTX_sess_set_new_cb(ctx_, &TFtpsTlsContext::OnNewSession);
  return ctx_;
}

void TFtpsTlsContext::ClearSessions() {
  for (SSL_SESSION* s : sessions_) SSL_SESSION_free(s);
  sessions_.clear();
}

int TFtpsTlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TFtpsTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!self) return 0;
  self->sessions_.push_back(session);
  if (self->sessions_.size() > 16) {
    SSL_SESSION_free(self->sessions_.front());
    self->sessions_.pop_front();
  }
  return 1;  // we keep the reference
}

SSL_SESSION* TFtpsTlsContext::TakeSession(SSL* control) {
  if (sessions_.empty()) return SSL_get1_session(control);
  SSL_SESSION* session = sessions_.back();
  sessions_.pop_back();
  return session;
}

void TFtpsTlsContext::ReturnSession(SSL_SESSION* session) {
  if (!session) return;
  // A TLS 1.2 session stays good for more connections; keep it in play.
  if (SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION && sessions_.empty())
    sessions_.push_back(session);
  else
    SSL_SESSION_free(session);
}

}  // namespace tw
