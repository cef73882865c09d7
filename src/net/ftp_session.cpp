// The component's operations over FTP and FTPS. Only the wire work is here;
// the dispatch, results and events stay with the component.
#include "net/ftp_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/str_utils.h"
#include "net/net_errors.h"
#include "net/sftp_errors.h"
#include "net/tls_trust.h"
#include "net/transfer_pace.h"
#include "platform/paths.h"
#include "platform/safe_path.h"

namespace tw {

namespace {

constexpr size_t kTransferBuffer = 256 * 1024;

// Texts servers use for a missing file or folder; a 550 may as well mean
// "permission denied", which must stay a refusal.
bool SaysNotFound(const std::string& text) {
  static const char* kPhrases[] = {"no such file",  "not found",        "does not exist",
                                   "doesn't exist", "not exist",        "cannot find",
                                   "can't find",    "no such directory"};
  for (const char* p : kPhrases)
    if (ContainsText(text, p)) return true;
  return false;
}

bool SaysExists(const std::string& text) {
  return ContainsText(text, "exists") || ContainsText(text, "already exist");
}

// "257 "/a ""quoted"" dir" is created": the quoted path with "" undone.
bool ParseQuotedPath(const std::string& text, std::string& path) {
  size_t q = text.find('"');
  if (q == std::string::npos) return false;
  std::string out;
  for (size_t i = q + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      path = out;
      return true;
    }
    out += text[i];
  }
  return false;
}

// A refusal for lack of rights says nothing about whether the path exists.
bool SaysDenied(const std::string& text) {
  return ContainsText(text, "denied") || ContainsText(text, "permission");
}

// A closing reply whose code says success while its text tells of a
// failure, as vsftpd's "226 Transfer done (but failed to open directory)".
bool SaysFailed(const std::string& text) {
  static const char* kWords[] = {"fail",   "cannot", "can't",     "unable",
                                 "denied", "error",  "not found", "no such"};
  for (const char* w : kWords)
    if (ContainsText(text, w)) return true;
  return false;
}

// A listing line for a message or the debug log: control characters, and
// every byte above 0x7F of a line that is not UTF-8, as \xNN.
std::string EscapeLine(std::string_view line) {
  bool utf8 = IsValidUtf8(line);
  std::string out;
  for (char ch : line) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// "/a/b/" -> "b"
std::string LastPathPart(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Commands go out as one line: a CR or LF inside a path would start a second
// command on the server.
bool HasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

// Commands whose first reply is the preliminary one that opens a transfer.
bool StartsTransfer(const std::string& sent) {
  for (const char* verb : {"RETR", "STOR", "APPE", "LIST", "MLSD", "NLST"})
    if (StartsText(verb, sent)) return true;
  return false;
}

// ASCII type, received: CR LF becomes LF; a CR at the end of one block
// waits for the next.
std::string FromNetworkText(const char* data, size_t n, bool& pending_cr) {
  std::string converted;
  converted.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (pending_cr) {
      if (c != '\n') converted += '\r';
      pending_cr = false;
    }
    if (c == '\r')
      pending_cr = true;
    else
      converted += c;
  }
  return converted;
}

// ASCII type, sent: a LF without its CR gets one.
std::string ToNetworkText(const char* data, size_t n, bool& prev_cr) {
  std::string converted;
  converted.reserve(n + n / 16 + 1);
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (c == '\n' && !prev_cr) converted += '\r';
    converted += c;
    prev_cr = c == '\r';
  }
  return converted;
}

bool WriteToFile(int fd, const char* out, size_t out_len) {
  while (out_len > 0) {
    ssize_t w = ::write(fd, out, out_len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    out += w;
    out_len -= size_t(w);
  }
  return out_len == 0;
}

struct TFdGuard {
  int fd;
  ~TFdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct TFtpSession::TDataChannel {
  TNetSocket listener;
  TNetSocket conn;
  bool active = false;
};

// One file on its way: the local side, where the transfer stands, and how
// it ended (code 0 while it runs well).
struct TFtpSession::TTransfer {
  int fd = -1;
  std::string local;
  bool ascii = false;
  int64_t pos = 0, total = -1, cut_off = -1;
  int64_t start_ms = 0, moved = 0;  // of this connection's bytes
  int code = 0;
  std::string text;
};

// One listing as it is read.
struct TFtpSession::TListing {
  std::string path;
  bool mlsd = false;
  TListFault fault = lfNone;
  // Wall-clock UTC "now" for Unix dates given with a time instead of a year.
  TDateTime now = 0;
  int64_t max_entries = -1;
  std::vector<TFtpDirItem> items;
  // Every line is accounted for: a line that cannot be read may have been
  // an entry, and a listing without it would make that entry look deleted.
  bool have_unreadable = false;
  std::string unreadable;
  int code = 0;
  std::string text;
};

// ---------------------------------------------------------------------------
// Outcomes.

int TFtpSession::SetResult(int code, const std::string& text) {
  error_.Set(code, code == 0 ? std::string() : (text.empty() ? SftpErrorText(code) : text));
  return code;
}

std::string TFtpSession::ErrorText(int code) const {
  if (code == error_.code && !error_.text.empty()) return error_.text;
  return SftpErrorText(code);
}

bool TFtpSession::Outcome(int rc, TNetError& err) const {
  if (rc == 0) return true;
  err.Set(rc, ErrorText(rc));
  return false;
}

void TFtpSession::BeginOperation() {
  settings_ = host_.Settings();
}

std::string TFtpSession::FromServer(const std::string& name) const {
  return settings_.Utf8Encoding ? name : names_->FromServer(name);
}

// ---------------------------------------------------------------------------
// Operations.

bool TFtpSession::List(const std::string& path, std::vector<TFtpDirItem>& items, TNetError& err) {
  BeginOperation();
  return Outcome(DoList(path, items), err);
}

bool TFtpSession::Get(const std::string& local, const std::string& remote, int64_t expected,
                      TNetError& err) {
  BeginOperation();
  return Outcome(DoGetFile(local, remote, expected), err);
}

bool TFtpSession::Put(const std::string& local, const std::string& remote, bool may_resume,
                      TSourceStamp& before, bool& stamped, TNetError& err) {
  BeginOperation();
  stamped = false;
  return Outcome(DoPutFile(local, remote, may_resume, before, stamped), err);
}

bool TFtpSession::MakeDir(const std::string& path, TNetError& err) {
  BeginOperation();
  return Outcome(DoMakeDir(path), err);
}

bool TFtpSession::RemoveDir(const std::string& path, TNetError& err) {
  BeginOperation();
  return Outcome(DoSimple("RMD ", path, 250), err);
}

bool TFtpSession::DeleteFile(const std::string& path, TNetError& err) {
  BeginOperation();
  return Outcome(DoSimple("DELE ", path, 250), err);
}

bool TFtpSession::Rename(const std::string& old_path, const std::string& new_path, TNetError& err) {
  BeginOperation();
  return Outcome(DoRename(old_path, new_path), err);
}

bool TFtpSession::CheckDir(const std::string& path, TNetError& err) {
  BeginOperation();
  return Outcome(DoCheckDir(path), err);
}

bool TFtpSession::GetDate(const std::string& path, TRemoteStat& out, TNetError& err) {
  BeginOperation();
  return Outcome(DoGetDate(path, out), err);
}

bool TFtpSession::SetAttributes(const std::string& path, const TFtpAttributes& attrs,
                                TDateTime& modified_set, TNetError& err) {
  BeginOperation();
  return Outcome(DoSetAttributes(path, attrs, modified_set), err);
}

bool TFtpSession::RemoteChecksum(int type, const std::string& path, std::string& out,
                                 TNetError& err) {
  BeginOperation();
  return Outcome(DoRemoteCRC(type, path, out), err);
}

void TFtpSession::Abort() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  // Waiting for a reply with no transfer running: only dropping the
  // control connection ends the wait.
  if (!data_socket_ && host_.InOperation()) ctrl_.Interrupt();
}

void TFtpSession::KeepAlive() {
  TFtpReply r;
  // A failure here shows up as a lost connection on the next operation.
  Command("NOOP", r);
}

// ---------------------------------------------------------------------------
// Connect and disconnect.

bool TFtpSession::Connect(std::string& home, TNetError& err) {
  BeginOperation();
  if (int rc = ValidateConnect()) return Outcome(rc, err);
  host_.ConnectStarting();
  reader_.Reset();
  host_.TakeInjectedReplies();
  injected_.Reset();
  features_.clear();
  epsv_failed_ = false;
  current_type_ = 0;
  cert_fingerprint_.clear();
  host_.CertificateSeen(cert_fingerprint_);
  const int protocol = settings_.Protocol;
  tls_data_ = protocol == fpFTPSProtectedData || protocol == fpFTPSImplicit;
  const int port = settings_.Port > 0 ? settings_.Port : (protocol == fpFTPSImplicit ? 990 : 21);
  if (int rc = OpenControl(port)) return Outcome(rc, err);
  if (protocol == fpFTPSImplicit)
    if (int rc = StartTls(settings_.Hostname)) return Outcome(rc, err);
  TFtpReply r;
  int rc = Greeting(r);
  if (rc == 0) rc = LogOnAt(port, r);
  if (rc == 0 && (protocol == fpFTPSPlainData || tls_data_)) rc = ProtectData(r);
  if (rc == 0) rc = ReadFeatures(r);
  if (rc == 0) rc = ChooseUtf8(r);
  if (rc == 0) rc = Introduce(port, r, home);
  return Outcome(rc, err);
}

int TFtpSession::ValidateConnect() {
  const TSessionSettings& s = settings_;
  if (s.Protocol < fpFTP || s.Protocol > fpFTPSImplicit)
    return SetResult(ftpeBadArgument, "Unknown protocol");
  if (!IsKnownProxyType(s.ProxyType)) return SetResult(ftpeBadArgument, "Unknown proxy type");
  // Host and proxy log-on go into commands to an FTP proxy as well.
  if (HasLineBreak(s.Login) || HasLineBreak(s.Password) || HasLineBreak(s.Hostname) ||
      HasLineBreak(s.ProxyLogin) || HasLineBreak(s.ProxyPassword))
    return SetResult(ftpeBadArgument, "Line break in the log-on");
  proxy_ = TProxySettings{s.ProxyType, s.ProxyHostname, s.ProxyPort, s.ProxyLogin, s.ProxyPassword};
  if (proxy_.type == ptSystem) {
    TNetError perr;
    if (!ResolveSystemProxy(s.Hostname, proxy_, perr)) return SetResult(perr.code, perr.text);
  }
  if (proxy_.type != ptNone && proxy_.host.empty())
    return SetResult(ftpeProxy, "No proxy address is set");
  // Implicit TLS would begin with the proxy, which expects FTP commands.
  if (IsFtpProxy(proxy_.type) && s.Protocol == fpFTPSImplicit)
    return SetResult(ftpeNotSupported,
                     "Implicit FTPS cannot pass an FTP proxy; use explicit FTPS (AUTH TLS)");
  return 0;
}

// Every failure after the connection attempt began closes what was opened.
int TFtpSession::ConnectFailed(int code, const std::string& text) {
  ctrl_.Close();
  return SetResult(code, text);
}

int TFtpSession::OpenControl(int port) {
  const std::string& host = settings_.Hostname;
  TNetError err;
  host_.Debug("Connecting to " + host + ":" + std::to_string(port));
  if (IsTunnelProxy(proxy_.type)) {
    host_.Debug("Through the proxy " + proxy_.host);
    if (!ConnectThroughProxy(ctrl_, proxy_, host, uint16_t(port), TimeoutMs(), err))
      return ConnectFailed(err.code, err.text);
  } else if (proxy_.type != ptNone) {
    // A relay or an FTP proxy stands where the server would.
    int proxy_port = proxy_.port > 0 ? proxy_.port : DefaultProxyPort(proxy_.type);
    host_.Debug("Through the proxy " + proxy_.host + ":" + std::to_string(proxy_port));
    if (!ctrl_.Connect(proxy_.host, uint16_t(proxy_port), TimeoutMs(), err)) {
      if (err.code == ftpeConnectFailed)
        err.Set(ftpeProxy, "Cannot connect to the proxy: " + err.text);
      return ConnectFailed(err.code, err.text);
    }
  } else if (!ctrl_.Connect(host, uint16_t(port), TimeoutMs(), err)) {
    return ConnectFailed(err.code, err.text);
  }
  return 0;
}

// TLS on the control connection with `peer`, whose certificate must be
// trusted under that name.
int TFtpSession::StartTls(const std::string& peer) {
  TNetError err;
  SSL_CTX* ctx = tls_.Context(err);
  if (!ctx) return ConnectFailed(err.code, err.text);
  if (!ctrl_.StartTls(ctx, peer, nullptr, TimeoutMs(), err))
    return ConnectFailed(err.code, err.text);
  tls_.ControlStarted(ctrl_.Ssl());
  std::string folder =
      settings_.TrustFolder.empty() ? DefaultConfigFolder() : settings_.TrustFolder;
  std::string message;
  const bool trusted = CheckServerCertificate(ctrl_.Ssl(), peer, TTrustedCertificates(folder),
                                              cert_fingerprint_, message);
  host_.CertificateSeen(cert_fingerprint_);
  if (!trusted) return ConnectFailed(ftpeCertUntrusted, message);
  return 0;
}

// AUTH TLS and the handshake; no log-on is sent when either fails.
int TFtpSession::AuthTls(const std::string& peer, bool through_proxy) {
  TFtpReply a;
  if (int rc = Command("AUTH TLS", a)) return ConnectFailed(rc, ErrorText(rc));
  if (a.Code != 234) {
    if (through_proxy)
      return ConnectFailed(
          ftpeProxy, "TLS cannot pass the FTP proxy, so the log-on was not sent: " + a.Text());
    return ConnectFailed(a.Code, a.Text());
  }
  // Anything the server sent after its AUTH reply would arrive in clear
  // text ahead of the protected session: refuse it.
  if (reader_.Pending() > 0) return ConnectFailed(ftpeProtocol, "Unexpected data after AUTH TLS");
  return StartTls(peer);
}

int TFtpSession::Greeting(TFtpReply& r) {
  do {
    if (int rc = ReadReply(r, TimeoutMs())) return ConnectFailed(rc, ErrorText(rc));
  } while (r.Code < 200);
  host_.CommandReply("", r.Code, r.Text());
  if (r.Code != 220) return ConnectFailed(r.Code, r.Text());
  return 0;
}

int TFtpSession::LogOnAt(int port, TFtpReply& r) {
  const TSessionSettings& s = settings_;
  bool explicit_tls = s.Protocol == fpFTPSPlainData || s.Protocol == fpFTPSProtectedData;
  if (IsFtpProxy(proxy_.type)) {
    // SITE and OPEN name the server before its log-on: AUTH TLS then goes
    // through the proxy to the server, and the server's log-on runs inside
    // TLS end to end. With USER user@host the server is named in the log-on
    // itself, so TLS can only be had from the proxy, before that USER.
    bool names_first = proxy_.type == ptFtpSite || proxy_.type == ptFtpOpen;
    if (explicit_tls && !names_first)
      if (int rc = AuthTls(proxy_.host, true)) return rc;
    std::string target = port == 21 ? s.Hostname : s.Hostname + ":" + std::to_string(port);
    std::function<int()> secure;
    if (explicit_tls && names_first) secure = [this] { return AuthTls(settings_.Hostname, true); };
    if (int rc = ProxyLogOn(target, r, secure)) return ConnectFailed(rc, ErrorText(rc));
    return 0;
  }
  if (explicit_tls)
    if (int rc = AuthTls(s.Hostname, false)) return rc;
  if (int rc = LogOn(s.Login, s.Password, "", r)) return ConnectFailed(rc, ErrorText(rc));
  return 0;
}

// 0 when logged on; else the error, with the refusing reply's own code.
int TFtpSession::LogOn(const std::string& user, const std::string& pass, const std::string& account,
                       TFtpReply& r) {
  if (int rc = Command("USER " + user, r)) return rc;
  if (r.Code == 331 || (r.Code == 332 && account.empty())) {
    if (int rc = Command("PASS " + pass, r)) return rc;
  }
  if (r.Code == 332 && !account.empty()) {
    if (int rc = Command("ACCT " + account, r)) return rc;
  }
  if (r.Code != 230 && r.Code != 202) return SetResult(r.Code, r.Text());
  return 0;
}

// The FTP proxy types: the proxy is an FTP server of its own that opens the
// onward connection when told the target, either by a command of its own
// (SITE, OPEN) after the user has logged on to it, or through the user name
// (USER user@host). Type 103 answers the proxy's request for an account
// (332) with the proxy password. `secure` (may be empty) runs once the
// proxy has connected to the server, before the server's log-on.
int TFtpSession::ProxyLogOn(const std::string& target, TFtpReply& r,
                            const std::function<int()>& secure) {
  const TSessionSettings& s = settings_;
  auto proxy_refused = [&](const std::string& what) {
    return SetResult(ftpeProxy, "The FTP proxy refused " + what + ": " + r.Text());
  };
  bool own_logon = proxy_.type != ptFtpUserAcct && !proxy_.user.empty();
  if (own_logon) {
    if (int rc = LogOn(proxy_.user, proxy_.password, "", r))
      return rc >= 100 && rc < 700 ? proxy_refused("the proxy log-on") : rc;
  }
  switch (proxy_.type) {
    case ptFtpSite:
    case ptFtpOpen: {
      std::string cmd = (proxy_.type == ptFtpSite ? "SITE " : "OPEN ") + target;
      if (int rc = Command(cmd, r)) return rc;
      if (r.Code < 200 || r.Code > 299) return proxy_refused(cmd);
      if (secure)
        if (int rc = secure()) return rc;
      return LogOn(s.Login, s.Password, "", r);
    }
    case ptFtpUserAtHost:
      return LogOn(s.Login + "@" + target, s.Password, "", r);
    default:
      return LogOn(s.Login + "@" + target, s.Password, proxy_.password, r);
  }
}

int TFtpSession::ProtectData(TFtpReply& r) {
  if (int rc = Command("PBSZ 0", r)) return ConnectFailed(rc, ErrorText(rc));
  if (r.Code != 200) return ConnectFailed(r.Code, r.Text());
  if (int rc = Command(tls_data_ ? "PROT P" : "PROT C", r)) return ConnectFailed(rc, ErrorText(rc));
  if (r.Code != 200) return ConnectFailed(r.Code, r.Text());
  return 0;
}

int TFtpSession::ReadFeatures(TFtpReply& r) {
  if (int rc = Command("FEAT", r)) return ConnectFailed(rc, ErrorText(rc));
  if (r.Code == 211) {
    for (size_t i = 1; i + 1 < r.Lines.size(); ++i) {
      std::string f = Trim(r.Lines[i]);
      size_t sp = f.find(' ');
      features_.insert(UpperCase(f.substr(0, sp)));
      if (sp != std::string::npos && StartsText("REST", f) && ContainsText(f, "STREAM"))
        features_.insert("REST STREAM");
      // "SITE UTIME", "SITE MKDIR": the SITE commands the server announces.
      if (sp != std::string::npos && SameText(f.substr(0, sp), "SITE"))
        features_.insert("SITE " + UpperCase(Trim(f.substr(sp + 1))));
    }
  }
  host_.FeaturesSeen(features_);
  return 0;
}

// Without UTF-8 on the server's side, names are taken as Latin-1 where
// they are not UTF-8 (see TServerNames). A choice the owner made after an
// earlier connection stands when an operation connects again, unless
// the UTF-8 mode decides.
int TFtpSession::ChooseUtf8(TFtpReply& r) {
  const int mode = settings_.Utf8Mode;
  bool owner_choice = settings_.Utf8Encoding != utf8_detected_;
  bool server_utf8 = false;
  if (features_.count("UTF8") && mode != fumOff) {
    if (int rc = Command("OPTS UTF8 ON", r)) return ConnectFailed(rc, ErrorText(rc));
    server_utf8 = r.Code >= 200 && r.Code < 300;
    if (!server_utf8 && mode == fumAuto)
      host_.Debug("The server refused UTF-8: names are taken as Latin-1");
  }
  // Forced: servers that store UTF-8 names without saying so, or that
  // refuse OPTS UTF8 ON and take UTF-8 anyway.
  if (mode == fumForce) server_utf8 = true;
  utf8_detected_ = server_utf8;
  if (!owner_choice || mode != fumAuto) {
    settings_.Utf8Encoding = server_utf8;
    host_.Utf8Chosen(server_utf8);
  }
  return 0;
}

// The end of the log-on: the client named where the server wants it, and
// the folder the connection starts in.
int TFtpSession::Introduce(int port, TFtpReply& r, std::string& home) {
  names_ = TServerNames::Shared(LowerCase(settings_.Hostname) + ":" + std::to_string(port));
  const std::string& client = settings_.ClientName;
  if (features_.count("CLNT") && !client.empty() && !HasLineBreak(client)) {
    if (int rc = Command("CLNT " + client, r)) return ConnectFailed(rc, ErrorText(rc));
  }
  if (int rc = Command("PWD", r)) return ConnectFailed(rc, ErrorText(rc));
  home = settings_.RemotePath;
  std::string quoted;
  cwd_.clear();
  if (r.Code == 257 && ParseQuotedPath(r.Text(), quoted)) cwd_ = home = FromServer(quoted);
  return 0;
}

void TFtpSession::LogOff(bool wait_for_reply) {
  BeginOperation();
  if (ctrl_.IsOpen()) {
    std::string line = "QUIT\r\n";
    TNetError err;
    host_.Debug("> QUIT");
    if (ctrl_.WriteAll(line.data(), line.size(), TimeoutMs(), err) && wait_for_reply) {
      TFtpReply r;
      int t = TimeoutMs();
      if (ReadReply(r, t == 0 || t > 5000 ? 5000 : t) == 0)
        host_.CommandReply("QUIT", r.Code, r.Text());
    }
  }
  ctrl_.Close();
  reader_.Reset();
  current_type_ = 0;
}

// ---------------------------------------------------------------------------
// Control channel.

int TFtpSession::ConnectionLost(int code, const std::string& text) {
  ctrl_.Close();
  reader_.Reset();
  current_type_ = 0;
  host_.ConnectionLost(code, text);
  return SetResult(code, text);
}

// A reply the owner handed in through the host, if one is complete.
bool TFtpSession::InjectedReply(TFtpReply& reply) {
  injected_.Feed(host_.TakeInjectedReplies());
  if (injected_.Next(reply) == TFtpReplyReader::rrReply) return true;
  injected_.Reset();  // what was fed is used up or unusable
  return false;
}

int TFtpSession::ReadReply(TFtpReply& reply, int timeout_ms) {
  for (;;) {
    if (InjectedReply(reply)) return 0;
    TFtpReplyReader::TResult r = reader_.Next(reply);
    if (r == TFtpReplyReader::rrReply) {
      std::string text = reply.Text();
      host_.PreTranslateReply(text);
      host_.Debug("< " + reply.Text());
      if (reply.Code == 421) return ConnectionLost(421, reply.Text());
      return 0;
    }
    if (r == TFtpReplyReader::rrError)
      return ConnectionLost(reader_.TooLong() ? ftpeReplyTooLong : ftpeProtocol,
                            reader_.ErrorText());
    char buf[16384];
    TNetError err;
    long n = ctrl_.Read(buf, sizeof buf, timeout_ms, err);
    if (n < 0) return ConnectionLost(err.code, err.text);
    if (n == 0) return ConnectionLost(ftpeConnectionLost, "The server closed the connection");
    reader_.Feed(std::string_view(buf, size_t(n)));
  }
}

int TFtpSession::Command(std::string command, TFtpReply& reply, size_t path_at) {
  std::string sent = command;
  host_.PreTranslateCommand(sent);
  return TranslatedCommand(sent, command, reply, path_at);
}

int TFtpSession::TranslatedCommand(const std::string& sent, const std::string& command,
                                   TFtpReply& reply, size_t path_at) {
  if (HasLineBreak(sent)) return SetResult(ftpeBadArgument, "Line break in a command: refused");
  if (!sent.empty()) {
    if (int rc = SendCommand(sent, command, path_at, reply)) return rc;
  } else if (!InjectedReply(reply)) {
    // The handler answers for the command through RawReceived.
    reply = TFtpReply();
    reply.Code = 500;
    reply.Lines.push_back("500 Command not sent");
  }
  // ACCT carries the proxy password; owners' transcripts only mask PASS.
  host_.CommandReply(StartsText("ACCT ", command) ? std::string("ACCT ***") : command, reply.Code,
                     reply.Text());
  return 0;
}

// `sent`: `command` as the owner's handler left it.
int TFtpSession::SendCommand(const std::string& sent, const std::string& command, size_t path_at,
                             TFtpReply& reply) {
  if (!ctrl_.IsOpen()) return SetResult(ftpeNotConnected, "");
  host_.Debug("> " + (StartsText("PASS", sent)   ? std::string("PASS ***")
                      : StartsText("ACCT", sent) ? std::string("ACCT ***")
                                                 : sent));
  const std::string line = WireLine(sent, command, path_at);
  TNetError err;
  if (!ctrl_.WriteAll(line.data(), line.size(), TimeoutMs(), err))
    return ConnectionLost(err.code, err.text);
  if (StartsTransfer(sent)) return ReadReply(reply, TimeoutMs());
  return ReadFinalReply(reply);
}

std::string TFtpSession::WireLine(const std::string& sent, const std::string& command,
                                  size_t path_at) const {
  // The path goes out in the server's own form; a command the handler
  // rewrote goes out as it wrote it.
  std::string line = path_at < sent.size() && sent == command && !settings_.Utf8Encoding
                         ? sent.substr(0, path_at) + names_->ToServer(sent.substr(path_at))
                         : sent;
  return line + "\r\n";
}

int TFtpSession::ReadFinalReply(TFtpReply& reply) {
  int rc;
  do {
    rc = ReadReply(reply, TimeoutMs());
  } while (rc == 0 && reply.Code < 200);
  return rc;
}

int TFtpSession::ReplyError(const TFtpReply& reply) {
  std::string text = reply.Text();
  int code = reply.Code;
  if (code == 550 && SaysNotFound(text)) code = ftpeNotFound;
  return SetResult(code, text);
}

int TFtpSession::EnsureConnected() {
  if (!ctrl_.IsOpen()) return SetResult(ftpeNotConnected, "");
  return 0;
}

int TFtpSession::SetType(bool ascii) {
  char want = ascii ? 'A' : 'I';
  if (current_type_ == want) return 0;
  TFtpReply r;
  if (int rc = Command(std::string("TYPE ") + want, r)) return rc;
  if (r.Code != 200) return ReplyError(r);
  current_type_ = want;
  return 0;
}

// ---------------------------------------------------------------------------
// Data channel.

void TFtpSession::SetDataSocket(TNetSocket* s) {
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    data_socket_ = s;
  }
  host_.WatchSocket(s);
}

// Every transfer and listing opens its data connection, positions it with
// REST when resuming, and sends the command that starts the transfer; a
// refusal at any step closes the data connection again.
int TFtpSession::OpenTransfer(TDataChannel& dc, int64_t offset, const std::string& verb,
                              const std::string& path, TFtpReply& r) {
  if (int rc = OpenData(dc)) return rc;
  if (offset > 0) {
    if (int rc = Command("REST " + std::to_string(offset), r)) return rc;
    if (r.Code != 350) {
      SetDataSocket(nullptr);
      return ReplyError(r);
    }
  }
  if (int rc = Command(verb + path, r, verb.size())) {
    SetDataSocket(nullptr);
    return rc;
  }
  if (r.Code != 150 && r.Code != 125) {
    SetDataSocket(nullptr);
    return ReplyError(r);
  }
  return 0;
}

int TFtpSession::OpenData(TDataChannel& dc) {
  // A tunnel proxy carries connections we open, not ones the server opens
  // to us, so its data connections are always passive.
  bool passive = settings_.Passive || IsTunnelProxy(proxy_.type);
  if (!settings_.Passive && passive) host_.Debug("Passive mode: active mode cannot pass the proxy");
  dc.active = !passive;
  return passive ? OpenPassive(dc) : OpenActive(dc);
}

// The port the server listens on for the data connection: EPSV while the
// server takes it, else PASV (IPv4 only).
int TFtpSession::PassivePort(TFtpReply& r, uint16_t& port) {
  port = 0;
  if (!epsv_failed_) {
    if (int rc = Command("EPSV", r)) return rc;
    if (!(r.Code == 229 && ParseEpsvReply(r.Text(), port))) {
      epsv_failed_ = true;
      port = 0;
    }
  }
  if (port != 0) return 0;
  if (ctrl_.Family() == AF_INET6) return ReplyError(r);
  if (int rc = Command("PASV", r)) return rc;
  std::string host;
  if (r.Code != 227) return ReplyError(r);
  if (!ParsePasvReply(r.Text(), host, port))
    return SetResult(ftpeProtocol, "Cannot read the passive-mode reply: " + r.Text());
  // Never connect where the reply points if that is not the server
  // itself: a hostile or confused server could aim us at another host.
  if (host != ctrl_.PeerAddress())
    host_.Debug("Passive address " + host + " replaced by " + ctrl_.PeerAddress());
  return 0;
}

int TFtpSession::OpenPassive(TDataChannel& dc) {
  TFtpReply r;
  uint16_t port = 0;
  if (int rc = PassivePort(r, port)) return rc;
  SetDataSocket(&dc.conn);
  // Through a tunnel the control connection's peer is the proxy; the data
  // connection goes through it to the server the control connection
  // reached.
  TNetError err;
  bool ok = IsTunnelProxy(proxy_.type)
                ? ConnectThroughProxy(dc.conn, proxy_, settings_.Hostname, port, TimeoutMs(), err)
                : dc.conn.Connect(ctrl_.PeerAddress(), port, TimeoutMs(), err);
  if (!ok) {
    SetDataSocket(nullptr);
    return SetResult(err.code == ftpeAborted ? ftpeAborted : ftpeDataConnection,
                     "Cannot open the data connection: " + err.text);
  }
  return 0;
}

int TFtpSession::OpenActive(TDataChannel& dc) {
  TFtpReply r;
  TNetError err;
  if (!dc.listener.Listen(ctrl_, settings_.MinDataPort, settings_.MaxDataPort, err))
    return SetResult(err.code, err.text);
  uint16_t port = dc.listener.LocalPort();
  std::string cmd;
  if (ctrl_.Family() == AF_INET6) {
    cmd = "EPRT |2|" + dc.listener.LocalAddress() + "|" + std::to_string(port) + "|";
  } else {
    cmd = "PORT " + ReplaceAll(dc.listener.LocalAddress(), ".", ",") + "," +
          std::to_string(port / 256) + "," + std::to_string(port % 256);
  }
  if (int rc = Command(cmd, r)) return rc;
  if (r.Code != 200) return ReplyError(r);
  SetDataSocket(&dc.listener);
  return 0;
}

int TFtpSession::StartData(TDataChannel& dc) {
  TNetError err;
  if (dc.active) {
    bool ok = dc.listener.Accept(dc.conn, TimeoutMs(), err);
    SetDataSocket(&dc.conn);
    dc.listener.Close();
    if (!ok) return SetResult(err.code, err.text);
  }
  if (tls_data_) {
    // ProFTPD and vsftpd accept a data connection only when it resumes the
    // control connection's session.
    SSL_SESSION* session = tls_.DataSession(ctrl_.Ssl());
    bool ok = dc.conn.StartTls(tls_.Context(err), settings_.Hostname, session, TimeoutMs(), err);
    if (session) SSL_SESSION_free(session);
    if (!ok) return SetResult(err.code, err.text);
    // The data channel must be the same server as the control channel.
    X509* cert = SSL_get1_peer_certificate(dc.conn.Ssl());
    std::string fp = tw::CertificateFingerprint(cert);
    if (cert) X509_free(cert);
    if (fp != cert_fingerprint_)
      return SetResult(ftpeCertUntrusted,
                       "The data connection presented another certificate: " + fp);
  }
  return 0;
}

int TFtpSession::AbortTransfer(TDataChannel& dc, int code, const std::string& text) {
  SetDataSocket(nullptr);
  dc.conn.Interrupt();
  dc.conn.Close();
  dc.listener.Close();
  if (ctrl_.IsOpen()) DrainAbortReplies();
  return SetResult(code, text);
}

// Servers answer ABOR with one or two replies, depending on whether the
// transfer had ended on their side. A NOOP behind it marks the end of
// those replies, so the next command cannot take a stale one.
void TFtpSession::DrainAbortReplies() {
  std::string line = "ABOR\r\nNOOP\r\n";
  TNetError err;
  host_.Debug("> ABOR");
  if (!ctrl_.WriteAll(line.data(), line.size(), 5000, err)) {
    ConnectionLost(err.code, err.text);
    return;
  }
  TFtpReply r;
  // An owner that aborts is stopping: a server that does not confirm
  // the abort at once loses the connection rather than hold it up.
  const int most = host_.AbortRequested() ? 1000 : 5000;
  int t = TimeoutMs() == 0 || TimeoutMs() > most ? most : TimeoutMs();
  for (int i = 0; i < 5; ++i) {
    if (ReadReply(r, t) != 0) break;
    if (r.Code == 200) break;  // the NOOP's
    host_.CommandReply("ABOR", r.Code, r.Text());
    if (i == 4) ConnectionLost(ftpeProtocol, "No end of the replies to ABOR");
  }
}

int TFtpSession::FinishTransfer(TDataChannel& dc, int code, const std::string& text) {
  if (code) return AbortTransfer(dc, code, text);
  SetDataSocket(nullptr);
  dc.conn.Close();
  TFtpReply& r = final_reply_;
  if (int rc = ReadReply(r, TimeoutMs())) return rc;
  host_.CommandReply("", r.Code, r.Text());
  if (r.Code != 226 && r.Code != 250) return ReplyError(r);
  return SetResult(0, "");
}

void TFtpSession::ReportProgress(int64_t pos, int64_t total, bool force) {
  if (ProgressDue(last_progress_ms_, force)) host_.Progress(pos, total);
}

void TFtpSession::BeginMoving(TTransfer& t) {
  t.start_ms = SteadyNowMs();
  t.moved = 0;
  ReportProgress(t.pos, t.total, true);
}

// One block moved: the position, the rate and progress, then the pace the
// owner's rate limit allows.
void TFtpSession::Moved(TTransfer& t, int64_t n) {
  t.pos += n;
  t.moved += n;
  const int64_t ms = SteadyNowMs() - t.start_ms;
  if (ms > 0) host_.SetTransferRate(double(t.moved) * 1000.0 / double(ms));
  ReportProgress(t.pos, t.total, false);
  PaceTransfer(t.moved, t.start_ms, settings_.MaxTransferRate, host_.AbortRequested());
}

// The data connection failed; after an Abort that is the abort.
void TFtpSession::NetworkFailed(TTransfer& t, const TNetError& err) {
  t.code = host_.AbortRequested() ? ftpeAborted : err.code;
  t.text = err.text;
}

// ---------------------------------------------------------------------------
// Transfers.

int TFtpSession::GetSize(const std::string& remote, TFtpReply& r, int64_t& total) {
  total = -1;
  if (int rc = Command("SIZE " + remote, r, 5)) return rc;
  if (r.Code == 213) total = StrToInt64Def(Trim(r.Message()), -1);
  return 0;
}

// The size a download should reach: the server's SIZE, else the count in
// its opening reply, else what the owner expected.
int64_t TFtpSession::TotalFromOpening(const TFtpReply& r, int64_t total, int64_t offset,
                                      int64_t expected) {
  if (total < 0) {
    // "150 Opening BINARY mode data connection for f (1234 bytes)"
    size_t open = r.Text().rfind('(');
    if (open != std::string::npos)
      total =
          StrToInt64Def(Trim(r.Text().substr(open + 1, r.Text().find(' ', open) - open - 1)), -1);
    if (total >= 0) total += offset;
  }
  if (total < 0) {
    total = expected;
  } else if (expected >= 0 && total != expected) {
    host_.Debug("The server states " + std::to_string(total) + " bytes, the owner expected " +
                std::to_string(expected) + ": the file changed since it was listed");
  }
  return total;
}

int TFtpSession::DoGetFile(const std::string& local, const std::string& remote, int64_t expected) {
  if (int rc = EnsureConnected()) return rc;
  if (remote.empty() || local.empty()) return SetResult(ftpeBadArgument, "Empty path");
  TTransfer t;
  t.local = local;
  t.ascii = settings_.TransferMode == 1;
  TFtpReply r;
  if (int rc = SetType(t.ascii)) return rc;
  if (int rc = GetSize(remote, r, t.total)) return rc;
  int64_t offset = 0;
  struct stat st;
  if (settings_.Resume && !t.ascii && lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    offset = st.st_size;
  // A local part longer than the file is no part of it: start over.
  const int64_t known = t.total >= 0 ? t.total : expected;
  if (known >= 0 && offset > known) offset = 0;
  t.fd = OpenDownloadFile(settings_.LocalRoot, local, offset > 0);
  if (t.fd < 0) return SetResult(ftpeLocalFile, LocalErrorText("Cannot write", local));
  TFdGuard guard{t.fd};
  TDataChannel dc;
  if (int rc = OpenTransfer(dc, offset, "RETR ", remote, r)) return rc;
  t.total = TotalFromOpening(r, t.total, offset, expected);
  // In ASCII mode line ends change the count on the way, so only a run far
  // past the size is caught.
  t.cut_off = t.total < 0 ? -1 : t.ascii ? DownloadCutOff(2 * t.total) : DownloadCutOff(t.total);
  if (int rc = StartData(dc)) return AbortTransfer(dc, rc, ErrorText(rc));
  t.pos = offset;
  ReceiveFile(dc, t);
  guard.fd = t.fd;  // still open after a failure
  if (t.code == 0) ReportProgress(t.pos, t.total, true);
  if (int rc = FinishTransfer(dc, t.code, t.text)) return rc;
  // The server's success reply says nothing of the bytes that arrived.
  std::string text;
  int code = t.ascii ? 0 : CheckDownloadSize(t.pos, t.total, text);
  if (code != 0) return SetResult(code, text);
  return 0;
}

// Reads the data connection into the file until the server ends it; the
// outcome is in `t`. The file is closed (t.fd -1) unless the transfer
// failed before.
int TFtpSession::ReceiveFile(TDataChannel& dc, TTransfer& t) {
  std::vector<char> buf(kTransferBuffer);
  bool pending_cr = false;
  TNetError err;
  BeginMoving(t);
  for (;;) {
    long n = dc.conn.Read(buf.data(), buf.size(), TimeoutMs(), err);
    if (n < 0) {
      NetworkFailed(t, err);
      break;
    }
    if (n == 0) break;
    if (t.cut_off >= 0 && t.pos + n > t.cut_off) {
      t.code = ftpeOverlongTransfer;
      t.text = CutOffText(t.pos + n, t.total);
      break;
    }
    const std::string converted =
        t.ascii ? FromNetworkText(buf.data(), size_t(n), pending_cr) : std::string();
    const bool written = t.ascii ? WriteToFile(t.fd, converted.data(), converted.size())
                                 : WriteToFile(t.fd, buf.data(), size_t(n));
    if (!written) {
      t.code = ftpeLocalFile;
      t.text = LocalErrorText("Cannot write", t.local);
      break;
    }
    Moved(t, n);
  }
  if (t.code == 0 && pending_cr && ::write(t.fd, "\r", 1) != 1) {
    t.code = ftpeLocalFile;
    t.text = LocalErrorText("Cannot write", t.local);
  }
  if (t.code == 0 && ::close(std::exchange(t.fd, -1)) != 0) {
    t.code = ftpeLocalFile;
    t.text = LocalErrorText("Cannot write", t.local);
  }
  return t.code;
}

int TFtpSession::DoPutFile(const std::string& local, const std::string& remote, bool may_resume,
                           TSourceStamp& before, bool& stamped) {
  if (int rc = EnsureConnected()) return rc;
  if (remote.empty() || local.empty()) return SetResult(ftpeBadArgument, "Empty path");
  TTransfer t;
  t.local = local;
  t.ascii = settings_.TransferMode == 1;
  t.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (t.fd < 0) return SetResult(ftpeLocalFile, LocalErrorText("Cannot read", local));
  TFdGuard guard{t.fd};
  struct stat st;
  if (fstat(t.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return SetResult(ftpeLocalFile, "Not a file: " + local);
  t.total = st.st_size;
  before = SourceStampOf(st);
  TFtpReply r;
  if (int rc = SetType(t.ascii)) return rc;
  if (settings_.Resume && !t.ascii && may_resume)
    if (int rc = ResumeOffset(t.fd, local, remote, t)) return rc;
  const int64_t offset = t.pos;
  TDataChannel dc;
  if (int rc = OpenTransfer(dc, offset, "STOR ", remote, r)) return rc;
  if (int rc = StartData(dc)) return AbortTransfer(dc, rc, ErrorText(rc));
  SendFile(dc, t);
  stamped = true;
  return FinishTransfer(dc, t.code, t.text);
}

// Where an upload resumes: after what the server holds, when that is no
// more than the file.
int TFtpSession::ResumeOffset(int fd, const std::string& local, const std::string& remote,
                              TTransfer& t) {
  TFtpReply r;
  int64_t offset = 0;
  if (int rc = Command("SIZE " + remote, r, 5)) return rc;
  if (r.Code == 213) offset = StrToInt64Def(Trim(r.Message()), 0);
  if (offset < 0 || offset > t.total) offset = 0;
  if (offset > 0 && lseek(fd, offset, SEEK_SET) != offset)
    return SetResult(ftpeLocalFile, LocalErrorText("Cannot read", local));
  t.pos = offset;
  return 0;
}

// Writes the file from `t.pos` to the size it had when the upload began;
// the outcome is in `t`.
int TFtpSession::SendFile(TDataChannel& dc, TTransfer& t) {
  TNetError err;
  BeginMoving(t);
  // Binary data on plain TCP goes from the page cache to the socket: one
  // copy fewer per byte, and the CPU it saves is the server's on a shared
  // machine. Text needs its line ends changed, and TLS encrypts here.
  if (t.ascii || dc.conn.Ssl() || !SendFromPageCache(dc, t)) SendThroughBuffer(dc, t);
  if (t.code == 0 && !dc.conn.FinishSending(TimeoutMs(), err)) {
    NetworkFailed(t, err);
  }
  if (t.code == 0) ReportProgress(t.pos, t.total, true);
  return t.code;
}

// False when the system cannot send this file so, before any byte went:
// the buffered way then sends it all (the file's own position is untouched).
bool TFtpSession::SendFromPageCache(TDataChannel& dc, TTransfer& t) {
  TNetError err;
  int64_t offset = t.pos;
  while (t.pos < t.total) {
    const size_t want = size_t(std::min<int64_t>(int64_t(kTransferBuffer), t.total - t.pos));
    long n = dc.conn.SendFromFile(t.fd, offset, want, TimeoutMs(), err);
    if (n < 0 && err.code == ftpeNotSupported && t.moved == 0) return false;
    if (n < 0 && err.code == ftpeLocalFile) {
      t.code = ftpeLocalFile;
      t.text = "Cannot read " + t.local + ": " + err.text;
      break;
    }
    if (n < 0) {
      NetworkFailed(t, err);
      break;
    }
    if (n == 0) break;  // the file shrank: the source check reports it
    Moved(t, n);
  }
  return true;
}

void TFtpSession::SendThroughBuffer(TDataChannel& dc, TTransfer& t) {
  std::vector<char> buf(kTransferBuffer);
  bool prev_cr = false;
  TNetError err;
  for (;;) {
    // Only the bytes the file had when the upload began: one that keeps
    // growing would otherwise never end.
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), t.total - t.pos));
    if (want == 0) break;
    ssize_t n = ::read(t.fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      t.code = ftpeLocalFile;
      t.text = LocalErrorText("Cannot read", t.local);
      break;
    }
    if (n == 0) break;
    const std::string converted =
        t.ascii ? ToNetworkText(buf.data(), size_t(n), prev_cr) : std::string();
    const bool sent = t.ascii
                          ? dc.conn.WriteAll(converted.data(), converted.size(), TimeoutMs(), err)
                          : dc.conn.WriteAll(buf.data(), size_t(n), TimeoutMs(), err);
    if (!sent) {
      NetworkFailed(t, err);
      break;
    }
    Moved(t, n);
  }
}

// ---------------------------------------------------------------------------
// Listings.

int TFtpSession::DoList(const std::string& path, std::vector<TFtpDirItem>& out) {
  TListing l;
  l.fault = host_.ListFault();  // see the component's fault injection
  if (int rc = EnsureConnected()) return rc;
  if (path.empty()) return SetResult(ftpeBadArgument, "Empty folder path");
  l.path = path;
  l.mlsd = features_.count("MLST") > 0 || features_.count("MLSD") > 0;
  l.max_entries = settings_.MaxListEntries;
  TFtpReply r;
  if (int rc = SetType(false)) return rc;
  TDataChannel dc;
  const std::string& params = settings_.ListParams;
  std::string verb = l.mlsd ? "MLSD " : (params.empty() ? "LIST " : "LIST " + params + " ");
  if (int rc = OpenTransfer(dc, 0, verb, path, r)) return rc;
  if (int rc = StartData(dc)) return AbortTransfer(dc, rc, ErrorText(rc));
  l.now = UnixTimeToDateTime(int64_t(std::time(nullptr)));
  ReadListing(dc, l);
  if (int rc = FinishTransfer(dc, l.code, l.text)) return rc;
  if (l.fault == lfLie)
    l.items.clear(), final_reply_ = {226, {"226 Transfer done (but failed to open directory)."}};
  if (int rc = CheckListing(path, l)) return rc;
  if (int rc = ResolveLinks(path, l.items)) return rc;
  out = std::move(l.items);
  return SetResult(0, "");
}

// Reads the data connection line by line into `l`; the outcome is in `l`.
int TFtpSession::ReadListing(TDataChannel& dc, TListing& l) {
  std::string pending;
  std::vector<char> buf(65536);
  TNetError err;
  auto too_many = [&] {
    l.code = ftpeTooManyEntries;
    l.text = "The listing of " + l.path + " holds more than " + std::to_string(l.max_entries) +
             " entries";
  };
  for (;;) {
    long n = dc.conn.Read(buf.data(), buf.size(), TimeoutMs(), err);
    if (n < 0) {
      l.code = host_.AbortRequested() ? ftpeAborted : err.code;
      l.text = err.text;
      break;
    }
    if (n == 0) break;
    pending.append(buf.data(), size_t(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (!TakeListLine(l, std::string_view(pending).substr(start, nl - start))) {
        too_many();
        break;
      }
      start = nl + 1;
    }
    if (l.code) break;
    pending.erase(0, start);
    if (l.fault == lfCut) {
      l.code = ftpeInjectedFault;
      l.text = "Listing cut in the middle (injected)";
      break;
    }
    if (pending.size() > TFtpReplyReader::kMaxLine) {
      l.code = ftpeProtocol;
      l.text = "A listing line longer than 64 KiB";
      break;
    }
  }
  if (l.code == 0 && !pending.empty() && !TakeListLine(l, pending)) too_many();
  return l.code;
}

// False once the listing holds more entries than allowed.
bool TFtpSession::TakeListLine(TListing& l, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return true;
  bool convert = !settings_.Utf8Encoding && !IsValidUtf8(line);
  host_.ListLine(convert ? Latin1ToUtf8(line) : std::string(line));
  TFtpDirItem item;
  TListParseResult res = l.mlsd ? ParseMlsdLine(line, item) : ParseListLine(line, l.now, item);
  switch (res) {
    case lprEntry:
      if (!settings_.Utf8Encoding) item.Name = names_->FromServer(item.RawName);
      if (l.max_entries >= 0 && int64_t(l.items.size()) >= l.max_entries) return false;
      l.items.push_back(std::move(item));
      break;
    case lprNotEntry:
      host_.Debug("Listing line without an entry: " + EscapeLine(line));
      break;
    case lprUnsafeName:
      host_.Debug("Listing entry left out, its name is not a plain name: " + EscapeLine(line));
      break;
    case lprUnreadable:
      host_.Debug("Unreadable listing line: " + EscapeLine(line));
      if (!l.have_unreadable) l.unreadable = EscapeLine(line);
      l.have_unreadable = true;
      break;
  }
  return true;
}

// Whether a listing that arrived is the whole content of the folder `path`.
int TFtpSession::CheckListing(const std::string& path, TListing& l) {
  // A listing the server cut short must not pass for the whole folder: the
  // missing entries would look deleted.
  std::string closing = final_reply_.Text();
  if (ContainsText(closing, "truncat") || SaysFailed(closing))
    return SetResult(ftpeListingIncomplete,
                     FtpErrorText(ftpeListingIncomplete) + ": " + path + ": " + closing);
  if (l.have_unreadable)
    return SetResult(ftpeListingIncomplete,
                     "Unreadable line in the listing of " + path + ": \"" + l.unreadable + "\"");
  // Servers answer the listing of a missing folder with an empty success,
  // and that of a file with the file itself; neither shows a folder.
  const std::vector<TFtpDirItem>& items = l.items;
  std::string last = LastPathPart(path);
  bool named_alike =
      items.size() == 1 && !last.empty() && (items[0].Name == last || items[0].RawName == last);
  if (items.empty() || (named_alike && items[0].Type != fitFolder)) {
    if (int rc = ConfirmFolder(path)) return rc;
  } else if (named_alike) {
    // vsftpd lists a folder it cannot open as the folder itself; only a
    // folder of that name inside it makes the listing its content.
    std::string inner = path + (path.back() == '/' ? "" : "/") + items[0].Name;
    if (ConfirmFolder(inner) != 0)
      return SetResult(ftpeListingIncomplete,
                       "The server listed " + path + " itself, not its content: it cannot be read");
  }
  return 0;
}

// A listing shows a link's own size and time, or (MLSD) only that it is a
// link. SIZE follows the link: a file answers with its size; otherwise the
// link is entered as a folder. A server without SIZE keeps what the
// listing told for a link that is no folder.
int TFtpSession::ResolveLinks(const std::string& folder, std::vector<TFtpDirItem>& items) {
  for (TFtpDirItem& item : items) {
    if (item.Type != fitLink) continue;
    const std::string full = folder + (folder.back() == '/' ? "" : "/") + item.Name;
    if (int rc = ResolveLink(full, item)) return rc;
  }
  return 0;
}

int TFtpSession::ResolveLink(const std::string& full, TFtpDirItem& item) {
  TFtpReply r;
  if (int rc = Command("SIZE " + full, r, 5)) return rc;
  const bool no_size = r.Code == 500 || r.Code == 502;
  if (r.Code == 213) {
    item.Type = fitFile;
    item.Size = StrToInt64Def(Trim(r.Message()), item.Size);
    TFtpReply t;
    if (features_.count("MDTM")) {
      if (int rc = Command("MDTM " + full, t, 5)) return rc;
      TDateTime when = 0;
      if (t.Code == 213 && ParseFtpTimestamp(Trim(t.Message()), when)) {
        item.Modified = when;
        item.TimePrecision = 1;
      }
    }
    return 0;
  }
  const int rc = ConfirmFolder(full);
  if (rc == 0)
    item.LinkToFolder = true;
  else if (rc != ftpeNotFound && rc != ftpeListingIncomplete)
    return rc;
  else if (no_size)
    item.Type = fitFile;
  host_.Debug("Link " + full +
              (rc == 0   ? " leads to a folder"
               : no_size ? " taken as a file"
                         : " cannot be read"));
  return 0;
}

// The path of a listing that shows no folder is one: MLST tells its type;
// without MLST the folder is entered, and left again for the one the
// connection was in.
int TFtpSession::ConfirmFolder(const std::string& path) {
  TFtpReply r;
  auto refused = [&]() {
    // Only a plain 550 says the path is no folder; no rights, an unknown
    // command or a temporary failure leave it open.
    if (r.Code != 550 || SaysDenied(r.Text()))
      return SetResult(ftpeListingIncomplete,
                       "The server cannot show that " + path + " is a folder: " + r.Text());
    // The same code as a refused listing of a missing path, so that a
    // stop code names the missing folder alike on every server.
    return SetResult(ftpeNotFound, "No such folder: " + path + " (" + r.Text() + ")");
  };
  if (features_.count("MLST")) {
    if (int rc = Command("MLST " + path, r, 5)) return rc;
    if (r.Code == 250) {
      // "250-Listing /a", " type=dir;modify=...; /a", "250 End"
      for (size_t i = 1; i < r.Lines.size(); ++i)
        if (MlstSaysFolder(TrimLeft(r.Lines[i]))) return 0;
      return SetResult(ftpeNotFound, "Not a folder: " + path + " (" + r.Text() + ")");
    }
    if (r.Code != 500 && r.Code != 502) return refused();
  }
  if (cwd_.empty()) {
    if (int rc = Command("PWD", r)) return rc;
    std::string home;
    if (r.Code == 257 && ParseQuotedPath(r.Text(), home)) cwd_ = FromServer(home);
  }
  if (int rc = Command("CWD " + path, r, 4)) return rc;
  if (r.Code != 250 && r.Code != 200) return refused();
  std::string back = cwd_;
  cwd_ = path;
  if (!back.empty()) {
    if (int rc = Command("CWD " + back, r, 4)) return rc;
    if (r.Code == 250 || r.Code == 200)
      cwd_ = back;
    else
      host_.Debug("Cannot return to the folder " + back + ": " + r.Text());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Other commands.

int TFtpSession::DoSimple(const std::string& verb, const std::string& path, int ok_code) {
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  if (int rc = Command(verb + path, r, verb.size())) return rc;
  if (r.Code != ok_code && !(r.Code >= 200 && r.Code < 300)) return ReplyError(r);
  return SetResult(0, "");
}

int TFtpSession::DoMakeDir(const std::string& path) {
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  if (int rc = Command("MKD " + path, r, 4)) return rc;
  if (r.Code == 257 || r.Code == 250) return SetResult(0, "");
  if (r.Code == 521 || SaysExists(r.Text())) return SetResult(ftpeAlreadyExists, r.Text());
  if (r.Code == 550) {
    // Many servers say only "550 <path>: ..." for an existing folder; look.
    TFtpReply probe;
    if (int rc = Command("CWD " + path, probe, 4)) return rc;
    if (probe.Code == 250) {
      cwd_ = path;
      return SetResult(ftpeAlreadyExists, r.Text());
    }
  }
  return ReplyError(r);
}

int TFtpSession::DoRename(const std::string& old_path, const std::string& new_path) {
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  const std::string from = "RNFR " + old_path, to = "RNTO " + new_path;
  std::string from_sent = from, to_sent = to;
  host_.PreTranslateCommand(from_sent);
  host_.PreTranslateCommand(to_sent);
  injected_.Feed(host_.TakeInjectedReplies());
  // Every upload ends with this pair, so both go out at once: one round
  // trip instead of two. Safe because a server that refuses RNFR answers
  // the RNTO behind it with 503 and renames nothing. Anything that changes
  // the exchange (a handler rewriting a command, replies handed in by the
  // owner) takes the one-by-one way.
  if (from_sent != from || to_sent != to || injected_.Pending() > 0) {
    if (int rc = TranslatedCommand(from_sent, from, r, 5)) return rc;
    if (r.Code != 350) return ReplyError(r);
    if (int rc = TranslatedCommand(to_sent, to, r, 5)) return rc;
    if (r.Code != 250) return ReplyError(r);
    return SetResult(0, "");
  }
  if (HasLineBreak(from) || HasLineBreak(to))
    return SetResult(ftpeBadArgument, "Line break in a command: refused");
  if (!ctrl_.IsOpen()) return SetResult(ftpeNotConnected, "");
  host_.Debug("> " + from);
  host_.Debug("> " + to);
  const std::string lines = WireLine(from, from, 5) + WireLine(to, to, 5);
  TNetError err;
  if (!ctrl_.WriteAll(lines.data(), lines.size(), TimeoutMs(), err))
    return ConnectionLost(err.code, err.text);
  TFtpReply to_reply;
  if (int rc = ReadFinalReply(r)) return rc;
  host_.CommandReply(from, r.Code, r.Text());
  if (int rc = ReadFinalReply(to_reply)) return rc;
  host_.CommandReply(to, to_reply.Code, to_reply.Text());
  if (r.Code != 350) return ReplyError(r);
  if (to_reply.Code != 250) return ReplyError(to_reply);
  return SetResult(0, "");
}

int TFtpSession::DoCheckDir(const std::string& path) {
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  if (int rc = Command("CWD " + path, r, 4)) return rc;
  if (r.Code != 250 && r.Code != 200) {
    if (r.Code == 550) return SetResult(ftpeNotFound, r.Text());
    return ReplyError(r);
  }
  cwd_ = path;
  return SetResult(0, "");
}

int TFtpSession::DoGetDate(const std::string& path, TRemoteStat& out) {
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  TDateTime when = 0;
  int64_t size = -1;
  if (int rc = Command("MDTM " + path, r, 5)) return rc;
  if (r.Code == 213) {
    if (!ParseFtpTimestamp(Trim(r.Message()), when))
      return SetResult(ftpeProtocol, "Unreadable time: " + r.Text());
    // MDTM carries no size, and a time read back after a transfer is
    // recorded with the size the server now holds. SIZE counts bytes only
    // in binary type (some servers refuse it in ASCII). The time is read
    // either way: a size that cannot be had is left unknown.
    TFtpReply sr;
    if (SetType(false) == 0 && Command("SIZE " + path, sr, 5) == 0 && sr.Code == 213)
      size = StrToInt64Def(Trim(sr.Message()), -1);
  } else if ((r.Code == 500 || r.Code == 502) && features_.count("MLST")) {
    if (int rc = Command("MLST " + path, r, 5)) return rc;
    if (r.Code != 250 || r.Lines.size() < 2) return ReplyError(r);
    TFtpDirItem item;
    std::string facts = TrimLeft(r.Lines[1]);
    ParseMlsdLine(facts, item);
    if (item.Modified == 0) return SetResult(ftpeProtocol, "No time in: " + r.Text());
    when = item.Modified;
    size = item.Size;
  } else {
    return ReplyError(r);
  }
  out = TRemoteStat();
  out.Modified = out.Accessed = when;
  // The size is 0 where FTP did not tell it.
  out.HasSize = size >= 0;
  out.Size = size < 0 ? 0 : size;
  return SetResult(0, "");
}

// MFMT where the server offers it; else SITE UTIME where it announces that;
// else the older "MDTM time path", and SITE UTIME after all when MDTM will
// not take a time. ProFTPD, for one, reads "MDTM time path" as a file name
// and answers 550, so a refused MDTM is no reason to give up.
int TFtpSession::SetRemoteTime(const std::string& path, const std::string& stamp,
                               TDateTime& modified_set) {
  modified_set = 0;
  TFtpReply r;
  auto done = [](const TFtpReply& reply) { return reply.Code >= 200 && reply.Code < 300; };
  auto unknown = [](const TFtpReply& reply) {
    return reply.Code == 500 || reply.Code == 501 || reply.Code == 502 || reply.Code == 504;
  };
  if (features_.count("MFMT")) {
    if (int rc = Command("MFMT " + stamp + " " + path, r, 6 + stamp.size())) return rc;
    if (done(r)) {
      // "213 Modify=20240131120000; /a/b.txt" names the time the server
      // set, which may have lost the fraction; no MDTM needs to ask for it.
      const std::string msg = Trim(r.Message());
      const size_t end = msg.find(';');
      if (!StartsText("Modify=", msg) ||
          !ParseFtpTimestamp(Trim(msg.substr(7, end == std::string::npos ? end : end - 7)),
                             modified_set))
        modified_set = 0;
      return 0;
    }
    return unknown(r) ? SetResult(ftpeNotSupported, r.Text()) : ReplyError(r);
  }
  TFtpReply mdtm;
  if (!features_.count("SITE UTIME")) {
    if (int rc = Command("MDTM " + stamp + " " + path, mdtm, 6 + stamp.size())) return rc;
    if (done(mdtm)) return 0;
  }
  if (int rc = Command("SITE UTIME " + stamp + " " + path, r, 12 + stamp.size())) return rc;
  if (done(r)) return 0;
  if (!unknown(r)) return ReplyError(r);
  // SITE UTIME is unknown here: what MDTM said tells more, unless it did
  // not understand the command either.
  if (mdtm.Code != 0 && !unknown(mdtm)) return ReplyError(mdtm);
  return SetResult(ftpeNotSupported, "The server cannot set a file's time: " + r.Text());
}

int TFtpSession::DoSetAttributes(const std::string& path, const TFtpAttributes& attrs,
                                 TDateTime& modified_set) {
  modified_set = 0;
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  if (attrs.HasModified) {
    if (int rc = SetRemoteTime(path, FormatFtpTimestamp(attrs.Modified), modified_set)) return rc;
  }
  if (attrs.HasPermissions) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", unsigned(attrs.Permissions) & 07777u);
    std::string verb = std::string("SITE CHMOD ") + mode + " ";
    if (int rc = Command(verb + path, r, verb.size())) return rc;
    if (r.Code < 200 || r.Code >= 300) return ReplyError(r);
  }
  return SetResult(0, "");
}

// X-commands take optional range arguments after the path, so servers
// split a path with blanks; HASH takes the whole rest of the line. The
// reply is left as an X-command's would be.
int TFtpSession::HashCommand(int type, const std::string& path, TFtpReply& r) {
  const char* alg = type == fctCRC32 ? "CRC32" : type == fctMD5 ? "MD5" : "SHA-1";
  if (int rc = Command(std::string("OPTS HASH ") + alg, r)) return rc;
  if (r.Code != 200) return ReplyError(r);
  if (int rc = Command("HASH " + path, r, 5)) return rc;
  if (r.Code != 213) return ReplyError(r);
  // "213 CRC32 0-100 363A3020 a file.bin"
  TStringList words =
      SplitString(r.Lines.back().size() > 4 ? r.Lines.back().substr(4) : std::string(), " ");
  if (words.size() < 3) return SetResult(ftpeProtocol, "Unreadable checksum: " + r.Text());
  r.Lines.back() = "213 " + words[2];
  return 0;
}

int TFtpSession::DoRemoteCRC(int type, const std::string& path, std::string& out) {
  if (int rc = EnsureConnected()) return rc;
  const char* cmd = type == fctCRC32  ? "XCRC "
                    : type == fctMD5  ? "XMD5 "
                    : type == fctSHA1 ? "XSHA1 "
                                      : nullptr;
  if (!cmd) return SetResult(ftpeBadArgument, "Unknown checksum type");
  TFtpReply r;
  if (path.find(' ') != std::string::npos && features_.count("HASH")) {
    if (int rc = HashCommand(type, path, r)) return rc;
  } else {
    if (int rc = Command(cmd + path, r, std::strlen(cmd))) return rc;
  }
  if (r.Code != 250 && r.Code != 213 && r.Code != 200) return ReplyError(r);
  // The digest is the last word of the reply's last line ("250-Computing
  // CRC32 digest" may come first).
  std::string msg = r.Lines.back().size() > 4 ? Trim(r.Lines.back().substr(4)) : std::string();
  size_t sp = msg.find_last_of(' ');
  std::string hex = UpperCase(sp == std::string::npos ? msg : msg.substr(sp + 1));
  if (hex.empty() || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    return SetResult(ftpeProtocol, "Unreadable checksum: " + r.Text());
  if (type == fctCRC32 && hex.size() < 8) hex.insert(0, 8 - hex.size(), '0');
  out = hex;
  return SetResult(0, "");
}

}  // namespace tw
