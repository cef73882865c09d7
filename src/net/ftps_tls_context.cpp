// FTPS client context and the control connection's session tickets.
#include "net/ftps_tls_context.h"

#include "net/net_errors.h"
#include "net/tls_trust.h"

namespace tw {

TFtpsTlsContext::~TFtpsTlsContext() {
  Forget();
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

void TFtpsTlsContext::Forget() {
  if (ticket_) SSL_SESSION_free(ticket_);
  ticket_ = nullptr;
  control_ = nullptr;
}

void TFtpsTlsContext::ControlStarted(SSL* control) {
  Forget();
  control_ = control;
}

int TFtpsTlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TFtpsTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // A data connection's own tickets would tie the next data connection to
  // that one rather than to the control connection: leave them unused.
  if (!self || ssl != self->control_) return 0;
  if (self->ticket_) SSL_SESSION_free(self->ticket_);
  self->ticket_ = session;
  return 1;  // we keep the reference
}

SSL_SESSION* TFtpsTlsContext::DataSession(SSL* control) const {
  if (ticket_) return SSL_SESSION_dup(ticket_);
  SSL_SESSION* own = control ? SSL_get1_session(control) : nullptr;
  if (!own) return nullptr;
  SSL_SESSION* copy = SSL_SESSION_dup(own);
  SSL_SESSION_free(own);
  return copy;
}

}  // namespace tw
