#pragma once
// TSmtpClient: sends one plain-text e-mail per call through an SMTP server
// (libcurl underneath). Used for run notifications and the test message of
// the e-mail settings. Calls block until the server accepted or refused the
// message, bounded by the time-outs below so a dead server cannot hold a
// run forever.
#include <cstdint>
#include <string>

#include "core/config.h"
#include "platform/datetime.h"

namespace tw {

struct TSmtpSettings {
  std::string Host;
  int32_t Port = 25;
  // estNo: plain SMTP; estTLS: STARTTLS when the server offers it;
  // estSSL: TLS from the first byte (usually port 465).
  TEmailSecureType Security = estNo;
  bool Login = false;
  std::string UserName;
  std::string Password;
  // Where "trusted_certificates.txt" is kept; empty means the default
  // configuration folder.
  std::string TrustFolder;
  int32_t ConnectTimeoutSec = 30;
  // Longest wait for one server reply.
  int32_t ResponseTimeoutSec = 60;
  // Bound of one whole send; a log attached as the body can be large.
  int32_t TotalTimeoutSec = 15 * 60;
};

struct TMailMessage {
  std::string FromName, FromAddr;
  std::string ToName, ToAddr;
  std::string Subject;
  // UTF-8 text, lines separated by CR LF.
  std::string Body;
};

// "Name <addr>" for a header: the name quoted or RFC 2047-encoded as it
// needs, just "<addr>" without a name.
std::string MailboxHeader(const std::string& name, const std::string& addr);
// A header value that is plain ASCII stays as it is; anything else becomes
// UTF-8 base64 encoded-words of at most 75 characters, folded. Control
// characters (a line break in a profile name) turn into blanks first, so a
// value can never start a header of its own.
std::string EncodeHeaderText(const std::string& text);
// Quoted-printable body with CR LF line ends and lines of at most 76.
std::string QuotedPrintable(const std::string& text);
// The whole message as sent after DATA. `now` (UTC) gives the Date header.
std::string ComposeMessage(const TMailMessage& msg, TDateTime now, const std::string& message_id);

class TSmtpClient {
 public:
  explicit TSmtpClient(TSmtpSettings settings);

  // True when the server accepted the message. Otherwise LastErrorCode is
  // not 0 and LastErrorText says why (a refused certificate names its
  // SHA-256 fingerprint).
  bool Send(const TMailMessage& msg);

  int LastErrorCode() const { return error_code_; }
  const std::string& LastErrorText() const { return error_text_; }
  // The fingerprint of a certificate the last Send refused, else empty.
  const std::string& RefusedFingerprint() const { return refused_fingerprint_; }

  // Error codes besides libcurl's own (which are all below 1000).
  static constexpr int kErrBadAddress = 1001;
  static constexpr int kErrNoLibrary = 1002;

 private:
  bool Fail(int code, const std::string& text);

  TSmtpSettings settings_;
  int error_code_ = 0;
  std::string error_text_;
  std::string refused_fingerprint_;
};

}  // namespace tw
