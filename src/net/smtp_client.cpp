/*
 * Turns a TMailMessage into MIME text and has libcurl deliver it over SMTP. Send checks the
 * addresses and host, composes the whole message in memory and then blocks in curl_easy_perform,
 * which pulls the text through ReadPayload. On a TLS connection SetUpTlsContext installs
 * VerifyServerChain, which records its verdict in a TCertCheck that Send reads afterwards. libcurl
 * holds only pointers to the reader, the check and the error buffer, so these locals of Send must
 * stay in place during the transfer.
 */
#include "net/smtp_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/str_utils.h"
#include "net/tls_trust.h"
#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace tw {

namespace {

// A full word is 72 characters: 60 of base64, 10 for "=?UTF-8?B?" and 2 for "?=".
constexpr size_t kMaxEncodedChunk = 45;  // bytes; 60 base64 characters a word
constexpr size_t kQpLine = 76;

// Callers replace control characters first, so in practice bytes outside ASCII decide. Overlong
// ASCII text is encoded too, because only encoded text gets folded into short lines.
bool NeedsEncoding(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return true;
  return s.size() > 900;
}

// Puts one blank for each control byte, so CR LF becomes two blanks. Bytes from 0x80 up stay,
// which keeps UTF-8 intact.
std::string WithoutControls(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// RFC 5322 "atext" plus blanks: such a display name needs no quotes.
bool PlainPhrase(const std::string& s) {
  // A dot is not in the set, so "J. Smith" ends up quoted. strchr also matches a zero byte;
  // MailboxHeader has turned those into blanks before.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == ' ' || std::strchr("!#$%&'*+-/=?^_`{|}~", c))) return false;
  return true;
}

// An address goes into SMTP commands and headers as it is: anything that
// could end a command or a header, or leave the angle brackets, is refused.
bool ValidAddress(const std::string& addr) {
  if (addr.empty()) return false;
  // Refusing the comma keeps the To header at one recipient. An "@" is not demanded, hence the
  // fallback domain in Send.
  for (unsigned char c : addr)
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == ',') return false;
  return true;
}

// The zone is fixed at +0000, so the argument must be UTC. Names come from the tables, not the
// locale. Unix time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
std::string RfcDate(TDateTime utc) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(DateTimeToUnix(utc));
  struct tm tm_utc {};
  gmtime_r(&t, &tm_utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm_utc.tm_wday],
                tm_utc.tm_mday, kMonths[tm_utc.tm_mon], tm_utc.tm_year + 1900, tm_utc.tm_hour,
                tm_utc.tm_min, tm_utc.tm_sec);
  return buf;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificate decision of one send: the system's trust store and the
// host name first, then the fingerprints the user chose to trust.
struct TCertCheck {
  std::string host;
  TTrustedCertificates trusted;
  std::string fingerprint;
  // Set only when a certificate is refused; Send takes a non-empty text as the sign that this
  // ended the connection.
  std::string message;
};

// Replaces OpenSSL's whole verification step, so it must run X509_verify_cert itself. Returning 0
// ends the handshake, before any login or mail text is sent over that TLS connection.
int VerifyServerChain(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<TCertCheck*>(arg);
  std::string why;
  if (X509_verify_cert(store) != 1)
    why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // An empty reason means no objection so far. The name is compared only once the chain has
  // passed, so a chain error is the one reported when both are wrong.
  if (why.empty()) {
    const std::string& h = check->host;
    int named = leaf ? X509_check_host(leaf, h.c_str(), h.size(), 0, nullptr) : 0;
    // X509_check_host compares DNS names; a server set by IP address needs this second test. It
    // gives a negative result for text that is no address, hence the comparison with 1.
    if (named != 1 && leaf) named = X509_check_ip_asc(leaf, h.c_str(), 0);
    if (named != 1) why = "the certificate is not issued for " + h;
  }
  // Without a leaf the fingerprint is empty, and IsTrusted refuses an empty one.
  check->fingerprint = CertificateFingerprint(leaf);
  if (why.empty() || check->trusted.IsTrusted(check->fingerprint)) {
    // A chain accepted by its fingerprint still carries its error here, and OpenSSL would keep
    // that as the connection's verify result.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  check->message = "The server's certificate is not trusted (" + why +
                   "). SHA-256 fingerprint: " + check->fingerprint;
  return 0;
}

CURLcode SetUpTlsContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Loads the authorities against which X509_verify_cert builds the chain.
  SSL_CTX_set_default_verify_paths(ctx);
  // libcurl's own check is off so that a fingerprint the user trusted can
  // stand in for a chain that does not verify; this callback decides.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyServerChain, arg);
  return CURLE_OK;
}

// A read position in a string it does not own; the string must outlive the transfer.
struct TPayload {
  const std::string* data;
  size_t pos = 0;
};

// Copies the next piece and returns its length; 0 tells libcurl that the upload is complete. With
// 100000 bytes and room for 65536, the calls return 65536, 34464 and 0.
size_t ReadPayload(char* buf, size_t size, size_t n, void* arg) {
  auto* p = static_cast<TPayload*>(arg);
  const size_t room = size * n;
  const size_t left = p->data->size() - p->pos;
  const size_t take = left < room ? left : room;
  std::memcpy(buf, p->data->data() + p->pos, take);
  p->pos += take;
  return take;
}

// Frees the handle and the recipient list on every return from Send. libcurl does not copy the
// list, so it has to last through the transfer.
struct TCurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* rcpt = nullptr;
  ~TCurlHandle() {
    if (rcpt) curl_slist_free_all(rcpt);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

std::string EncodeHeaderText(const std::string& text) {
  const std::string clean = WithoutControls(text);
  if (!NeedsEncoding(clean)) return clean;
  std::string out;
  size_t pos = 0;
  while (pos < clean.size()) {
    // If a two-byte character occupies bytes 44 and 45 of the chunk, the cut moves from 45 back to
    // 44. The pos + 1 bound keeps at least one byte, so malformed text cannot stall the loop.
    size_t end = pos + kMaxEncodedChunk < clean.size() ? pos + kMaxEncodedChunk : clean.size();
    // A word may not split a character: back off over continuation bytes.
    while (end < clean.size() && end > pos + 1 &&
           (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80)
      --end;
    // Mail readers drop the blank between adjacent encoded words, so folding adds nothing to the
    // text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(clean.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

// The address is inserted unchecked; Send has passed it through ValidAddress before.
std::string MailboxHeader(const std::string& name, const std::string& addr) {
  const std::string n = Trim(WithoutControls(name));
  if (n.empty()) return "<" + addr + ">";
  // Encoding comes before quoting, since an encoded word inside quotes would be shown undecoded.
  if (NeedsEncoding(n)) return EncodeHeaderText(n) + " <" + addr + ">";
  if (PlainPhrase(n)) return n + " <" + addr + ">";
  std::string quoted = "\"";
  for (char c : n) {
    // The name A "B" is written as "A \"B\"".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" <" + addr + ">";
}

std::string QuotedPrintable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t line_start = 0;  // where the current line of lines begins in text
  while (line_start <= text.size()) {
    size_t nl = text.find('\n', line_start);
    size_t line_end = nl == std::string::npos ? text.size() : nl;
    size_t content_end = line_end;
    // The CR belongs to the line end, so LF and CR LF both come out as CR LF. A CR elsewhere in
    // the line becomes =0D.
    if (content_end > line_start && text[content_end - 1] == '\r') --content_end;
    size_t col = 0;
    for (size_t i = line_start; i < content_end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      const bool last = i + 1 == content_end;
      std::string token;
      // Mail servers may strip blanks at a line end, so the last one is written as =20 or =09.
      if ((c == ' ' || c == '\t') && last) {
        token = {'=', kHex[c >> 4], kHex[c & 15]};
      } else if (c == '=' || c == '\r' || (c < 0x20 && c != '\t') || c > 0x7E) {
        token = {'=', kHex[c >> 4], kHex[c & 15]};
      } else {
        token = std::string(1, static_cast<char>(c));
      }
      // Leave room for the "=" of a soft break unless this ends the line.
      const size_t limit = last ? kQpLine : kQpLine - 1;
      // A token is never split across lines. A line of 76 letters fits whole; one of 77 becomes 75
      // letters and "=", then the other 2.
      if (col + token.size() > limit) {
        out += "=\r\n";
        col = 0;
      }
      out += token;
      col += token.size();
    }
    if (nl == std::string::npos) break;
    out += "\r\n";
    line_start = nl + 1;
  }
  return out;
}

std::string ComposeMessage(const TMailMessage& msg, TDateTime now, const std::string& message_id) {
  std::string m;
  m += "Date: " + RfcDate(now) + "\r\n";
  m += "Message-ID: " + message_id + "\r\n";
  m += "From: " + MailboxHeader(msg.FromName, msg.FromAddr) + "\r\n";
  m += "To: " + MailboxHeader(msg.ToName, msg.ToAddr) + "\r\n";
  m += "Subject: " + EncodeHeaderText(msg.Subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "\r\n";
  // Lines starting with a dot are left as they are; libcurl does the SMTP dot escaping while
  // sending.
  m += QuotedPrintable(msg.Body);
  // The dot that ends the data needs a line of its own. An empty body adds nothing here, as the
  // headers already end in CR LF.
  if (m.size() < 2 || m.compare(m.size() - 2, 2, "\r\n") != 0) m += "\r\n";
  return m;
}

TSmtpClient::TSmtpClient(TSmtpSettings settings) : settings_(std::move(settings)) {}

bool TSmtpClient::Fail(int code, const std::string& text) {
  error_code_ = code;
  error_text_ = text;
  return false;
}

bool TSmtpClient::Send(const TMailMessage& msg) {
  // Results describe the latest call only, so they are reset before the first check can fail.
  error_code_ = 0;
  error_text_.clear();
  refused_fingerprint_.clear();
  if (!ValidAddress(msg.FromAddr))
    return Fail(kErrBadAddress, "Invalid sender address: \"" + msg.FromAddr + "\"");
  if (!ValidAddress(msg.ToAddr))
    return Fail(kErrBadAddress, "Invalid recipient address: \"" + msg.ToAddr + "\"");
  if (settings_.Host.empty()) return Fail(CURLE_URL_MALFORMAT, "No SMTP server address");

  GlobalInit();
  TCurlHandle curl;
  if (!curl.h) return Fail(kErrNoLibrary, "Cannot start the mail library");
  CURL* h = curl.h;

  std::string host = settings_.Host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string url = std::string(settings_.Security == estSSL ? "smtps://" : "smtp://") +
                          host + ":" + std::to_string(settings_.Port);

  // Used when the sender address has no "@" or nothing after it.
  std::string domain = "tidewell.invalid";
  const size_t at = msg.FromAddr.rfind('@');
  if (at != std::string::npos && at + 1 < msg.FromAddr.size()) domain = msg.FromAddr.substr(at + 1);
  std::string guid;
  for (char c : NewGuidText())
    if (c != '{' && c != '}') guid += c;
  const std::string payload = ComposeMessage(msg, NowUTC(), "<" + guid + "@" + domain + ">");
  TPayload reader{&payload};

  // Takes the host as set, without the brackets added for the URL, because the certificate test
  // expects a bare address.
  TCertCheck check{settings_.Host,
                   TTrustedCertificates(settings_.TrustFolder.empty() ? DefaultConfigFolder()
                                                                      : settings_.TrustFolder),
                   {},
                   {}};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl.rcpt = curl_slist_append(nullptr, ("<" + msg.ToAddr + ">").c_str());
  // libcurl copies string options, so the temporaries passed below may end with their statement.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + msg.FromAddr + ">").c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, curl.rcpt);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadPayload);
  curl_easy_setopt(h, CURLOPT_READDATA, &reader);
  // Lets libcurl announce the size where the server supports it, so an oversized message can be
  // refused before its body is sent.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  // The option is read as a C long from variable arguments, so the 32-bit settings must be
  // widened.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.ConnectTimeoutSec));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(settings_.ResponseTimeoutSec));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(settings_.TotalTimeoutSec));
  // A server that stops reading the body must not hold the send until the
  // total time-out.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.ResponseTimeoutSec));
  curl_easy_setopt(h, CURLOPT_USE_SSL,
                   settings_.Security == estTLS ? static_cast<long>(CURLUSESSL_TRY)
                                                : static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // libcurl's own checks are off, so a build of it without this hook would
  // take any certificate; such a build may only send in the clear.
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SetUpTlsContext) != CURLE_OK &&
      settings_.Security != estNo)
    return Fail(CURLE_NOT_BUILT_IN, "This mail library cannot check server certificates");
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &check);
  if (settings_.Login) {
    curl_easy_setopt(h, CURLOPT_USERNAME, settings_.UserName.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.Password.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return true;
  // Preferred over libcurl's text, which would report only a failed handshake.
  if (!check.message.empty()) {
    refused_fingerprint_ = check.fingerprint;
    return Fail(rc, check.message);
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  long reply = 0;
  // Adds the server's code unless the text has it: "Login denied" with 535 becomes "Login denied
  // (server reply 535)".
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
  if (reply >= 400 && text.find(std::to_string(reply)) == std::string::npos)
    text += " (server reply " + std::to_string(reply) + ")";
  return Fail(rc, text);
}

}  // namespace tw
