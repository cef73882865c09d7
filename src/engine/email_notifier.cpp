/*
 * Reports a run by e-mail: the subject is built from the run's result, the body is read from a
 * text file, and one message per distinct address goes out through a single SMTP client. Notify
 * takes the body path out of the profile's notifier settings, and SendMail decides whether the run
 * may be reported before Deliver does the sending. CheckSettings has to run before Notify, because
 * it sets the flag that blocks sending. Test calls Deliver directly, so neither a run nor that
 * flag matters to it.
 */
#include "engine/email_notifier.h"

#include <exception>
#include <functional>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/debug.h"
#include "core/notifier.h"
#include "core/profile.h"
#include "core/res.h"
#include "engine/run_host.h"
#include "engine/sync_log.h"
#include "net/smtp_client.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/temp_file.h"

namespace tw {

namespace {

constexpr const char* kFailedSuffix = " - Failed to send";
constexpr const char* kTestSubject = "Tidewell Email Account Testing";
constexpr const char* kTestLine = "The email account is correct if you can read this message.";
// A whole log attached to a run report can be large, but not this large.
constexpr size_t kMaxBodyBytes = 256u * 1024 * 1024;

void DebugFailure(const std::string& detail) {
  DebugLog("Exception occorred during email notification");
  if (!detail.empty()) DebugLog(detail);
}

// The body file as text (its byte-order mark decides the encoding), its
// lines joined with CR LF.
bool ReadBody(const std::string& path, std::string& body, std::string& error) {
  // A final line break is not carried over: "a\r\nb\n" becomes "a\r\nb", while an empty line in
  // the middle stays.
  std::string bytes;
  if (!ReadFileBytes(path, bytes, kMaxBodyBytes, &error)) return false;
  const std::string text = DecodeTextFile(bytes);
  body.clear();
  body.reserve(text.size() + text.size() / 32);
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    // The test end > pos comes first because an empty first line has end 0, and end - 1 would wrap
    // around.
    size_t content_end = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    if (!first) body += "\r\n";
    body.append(text, pos, content_end - pos);
    first = false;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return true;
}

TSmtpSettings ServerSettings(const TConfig& config) {
  TSmtpSettings s;
  // Only the host is trimmed; the login name and password are passed on exactly as configured.
  s.Host = Trim(config.EmailServerAddr);
  s.Port = config.EmailServerPort;
  s.Security = config.EmailSecureType;
  s.Login = config.EmailServerLogin;
  s.UserName = config.EmailServerUserName;
  s.Password = config.EmailServerPassword;
  s.TrustFolder = config.ConfigFolder();
  return s;
}

// Sends `body_file` to the global recipients and then `profile_recipients`,
// one message each, every address once. `event` (may be empty) hears each
// recipient and the end of each.
bool Deliver(const std::string& subject, const std::string& body_file,
             const std::string& profile_recipients,
             const std::function<void(const std::string&)>& event, std::string& error_text) {
  error_text.clear();
  // An exception from reading, parsing or sending ends here as false with its text, so callers
  // need no handler of their own.
  try {
    const TConfig& config = *TConfig::GetInstance();
    std::string body, read_error;
    if (!ReadBody(body_file, body, read_error)) {
      DebugFailure("Reading " + body_file + ": " + read_error);
      error_text = "Cannot read the message body: " + read_error;
      return false;
    }
    TSmtpClient client(ServerSettings(config));
    std::set<std::string> done;
    std::vector<std::string> failures;
    size_t attempted = 0;
    for (const auto& [name, address] :
         ParseRecipients(config.Recipients + ";" + profile_recipients)) {
      // Addresses compare as exact strings and the first entry wins, so a global recipient keeps
      // its name when the profile lists the same address again.
      if (!done.insert(address).second) continue;
      ++attempted;
      if (event) event(name + " <" + address + ">");
      TMailMessage msg{config.FromName, config.FromAddr, name, address, subject, body};
      // One refused recipient must not keep the message from the others.
      if (!client.Send(msg)) failures.push_back(address + ": " + client.LastErrorText());
      // The empty string marks the end of this recipient, whether or not the send succeeded.
      if (event) event(std::string());
    }
    // Without this count, an empty recipient list would have no failures and pass as success.
    if (attempted == 0) {
      error_text = "No recipient in the form Name <address>";
      return false;
    }
    error_text = JoinStrings(failures, "; ");
    return failures.empty();
  } catch (const std::exception& e) {
    DebugFailure(e.what());
    error_text = e.what();
    return false;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseRecipients(const std::string& recipients) {
  // The first group is greedy, so the split falls at the last "<" that still has a ">" after it:
  // "Ann <box>" gives {"Ann", "box"}.
  static const std::regex kEntry("(.*)<(.*)>");
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& entry : SplitString(recipients, ";")) {
    if (Trim(entry).empty()) continue;
    std::smatch m;
    if (!std::regex_search(entry, m, kEntry)) continue;
    out.emplace_back(Trim(m.str(1)), Trim(m.str(2)));
  }
  return out;
}

// settings_ is borrowed from the profile and may be null, hence the checks before each use.
TEmailNotifier::TEmailNotifier(TRunHost& host)
    : host_(&host), settings_(host.Profile().EmailNotifier.get()) {}

bool TEmailNotifier::ShouldNotify() const {
  return NotificationDue(host_->Profile(), host_->Result());
}

bool TEmailNotifier::ShouldAttachLog() const {
  return NotificationAttachesLog(host_->Profile(), host_->Result());
}

bool TEmailNotifier::CheckSettings() {
  const TStringList complaints = EmailSettingsComplaints(host_->Profile());
  for (const std::string& complaint : complaints) host_->LogError(complaint);
  if (settings_) settings_->SetErrorInSetting(!complaints.empty());
  return !complaints.empty();
}

std::string TEmailNotifier::Subject() {
  const std::string& name = host_->Profile().Name;
  const TRunResult result = host_->Result();
  // The cases run from worst to best, and the first match wins: 80 percent with 2 failures reads
  // "[80%, failed 2]", and a last error is shown only at 0 percent without failures.
  if (!result.error_free) return FormatText("PROFILE: %s - [Error Occurred]", {name});
  const int32_t failed = result.failed;
  const int32_t percent = host_->GetPercent();
  if (failed >= 1) return FormatText("PROFILE: %s - [%d%%, failed %d]", {name, percent, failed});
  if (percent == 0 && !result.last_error.empty())
    return FormatText("PROFILE: %s - [%s]", {name, result.last_error});
  return FormatText("PROFILE: %s - [%d%% completed]", {name, percent});
}

bool TEmailNotifier::Notify() {
  if (!settings_) return false;
  // Copied first, since the field is cleared below whatever becomes of the send.
  const std::string body_file = settings_->BodyFilePath;
  // The body belongs to this run only; a later run that writes none must
  // not send it again.
  settings_->BodyFilePath.clear();
  const std::string subject = Subject();
  if (body_file.empty() || !FileExists(body_file)) return false;
  std::string error;
  if (SendMail(subject, body_file, false, error)) {
    DeleteFile(body_file);
    return true;
  }
  // A refusal by SendMail's own checks also ends here, and so does a partial failure: one refused
  // recipient out of three keeps the file.
  DebugLog("E-mail notification not sent: " + error);
  RenameFile(body_file, body_file + kFailedSuffix);
  return false;
}

void TEmailNotifier::DiscardBody() {
  // Once Notify has taken the path this does nothing, so a body kept after a failed send stays.
  if (!settings_ || settings_->BodyFilePath.empty()) return;
  DeleteFile(settings_->BodyFilePath);
  settings_->BodyFilePath.clear();
}

bool TEmailNotifier::SendMail(const std::string& subject, const std::string& body_file, bool forced,
                              std::string& error_text) {
  error_text.clear();
  // A forced send skips both checks; otherwise a profile without notifier settings passes the
  // second one.
  if (!forced) {
    if (!ShouldNotify()) {
      error_text = "The run is not to be reported";
      return false;
    }
    if (settings_ && settings_->ErrorInSetting()) {
      error_text = "The e-mail settings are incomplete";
      return false;
    }
  }
  TRunHost* host = host_;
  return Deliver(
      subject, body_file, host->Profile().Recipients,
      [host](const std::string& recipient) { host->NotifyEmailRecipient(recipient); }, error_text);
}

bool TEmailNotifier::Test(std::string& error_text) {
  const std::string file = CreateTempFile("tmp");
  // Written as UTF-16 with a byte-order mark, which ReadBody uses to recognise the encoding, and
  // readable by the owner only.
  if (file.empty() || !WriteFileAtomic(file, EncodeUtf16LeBom(std::string(kTestLine) + "\r\n"),
                                       0600, &error_text)) {
    if (!file.empty()) DeleteFile(file);
    error_text = "Cannot write the test message: " + error_text;
    return false;
  }
  // The empty profile list leaves just the global recipients, and the empty callback means nobody
  // is told of progress.
  const bool sent = Deliver(kTestSubject, file, std::string(), {}, error_text);
  DeleteFile(file);
  return sent;
}

}  // namespace tw
