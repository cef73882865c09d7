#include "net/ftp_component.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/str_utils.h"
#include "net/ftp_names.h"
#include "net/sftp_session.h"
#include "net/tls_trust.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/safe_path.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;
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

std::string LocalErrorText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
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

}  // namespace

struct TFtpComponent::TDataChannel {
  TNetSocket listener;
  TNetSocket conn;
  bool active = false;
};

TFtpComponent::TFtpComponent()
    : owner_loop_(TEventLoop::Current()),
      sftp_(std::make_unique<TSftpSession>(static_cast<TSessionHost&>(*this))),
      made_(CurrentSessionFactory() ? CurrentSessionFactory()(*this) : nullptr),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

TFtpComponent::~TFtpComponent() {
  *alive_ = false;
  Abort();
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker_stop_ = true;
  }
  worker_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lock(keepalive_mutex_);
    keepalive_stop_ = true;
  }
  keepalive_cv_.notify_all();
  if (keepalive_.joinable()) keepalive_.join();
  ctrl_.Close();
}

int TFtpComponent::LastError() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return last_error_;
}

std::string TFtpComponent::ErrorText(int code) const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  if (code == last_error_ && !last_text_.empty()) return last_text_;
  return SftpErrorText(code);
}

std::string TFtpComponent::ListItem() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return list_item_;
}

int TFtpComponent::SetResult(int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  last_error_ = code;
  last_text_ = code == 0 ? std::string() : (text.empty() ? SftpErrorText(code) : text);
  return code;
}

void TFtpComponent::Debug(const std::string& line) {
  if (DebugFile.empty()) return;
  if (debug_path_ != DebugFile) {
    debug_.close();
    // Made here first so that it gets the mode of the folder it lies in.
    if (std::FILE* made = OpenFile(DebugFile, "ab")) std::fclose(made);
    debug_.open(DebugFile, std::ios::app | std::ios::binary);
    debug_path_ = DebugFile;
  }
  if (debug_) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%03lld ", ms / 3600000 % 24,
                  ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    // Replies and listings quote names from the server.
    debug_ << stamp << EscapeControlChars(line, true) << "\n" << std::flush;
  }
}

void TFtpComponent::Emit(std::function<void()> event) {
  if (!Blocking && owner_loop_ && !owner_loop_->IsOwnerThread()) {
    auto alive = alive_;
    owner_loop_->Post([alive, event = std::move(event)] {
      if (*alive) event();
    });
  } else {
    event();
  }
}

// ---------------------------------------------------------------------------
// Dispatch: blocking calls run here; non-blocking ones on the worker thread.

namespace {

// The harness of the reliability tests fails the n-th remote operation of a
// process (TIDEWELL_FAIL_REMOTE_OP=n) to show that a run recovers from a
// failure at any point. TIDEWELL_FAIL_REMOTE_MODE says how: "error" (the
// default) fails the operation; "lie" and "cut" count FTP listings only and
// make the n-th one come back empty with a success reply, the way vsftpd
// answers for a folder it cannot open, or end in the middle with an error.
// "stop", "term" and "kill" interrupt the run as a user or the system would
// at that point: the stop request file named by TIDEWELL_FAIL_STOP_FILE is
// created, or the process gets SIGTERM, or SIGKILL; the operation itself
// goes on. Off unless the variable is set.
enum TInjected { ijNone, ijError, ijLie, ijCut, ijInterrupt };
enum TInterrupt { inNone, inStopFile, inTerm, inKill };

TInterrupt InterruptMode() {
  const char* v = std::getenv("TIDEWELL_FAIL_REMOTE_MODE");
  const std::string m = v ? v : "";
  return m == "stop" ? inStopFile : m == "term" ? inTerm : m == "kill" ? inKill : inNone;
}

void Interrupt(TInterrupt how) {
  switch (how) {
    case inStopFile:
      if (const char* path = std::getenv("TIDEWELL_FAIL_STOP_FILE")) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
      }
      break;
    case inTerm:
      raise(SIGTERM);
      break;
    case inKill:
      raise(SIGKILL);
      break;
    case inNone:
      break;
  }
}

TInjected InjectFault(bool counted, bool listing) {
  static const int target = [] {
    const char* v = std::getenv("TIDEWELL_FAIL_REMOTE_OP");
    return v ? std::atoi(v) : 0;
  }();
  static const TInterrupt interrupt = InterruptMode();
  static const TInjected mode = [] {
    const char* v = std::getenv("TIDEWELL_FAIL_REMOTE_MODE");
    const std::string m = v ? v : "";
    if (interrupt != inNone) return ijInterrupt;
    return m == "lie" ? ijLie : m == "cut" ? ijCut : ijError;
  }();
  static std::atomic<int> count{0};
  if (target <= 0 || !counted || ((mode == ijLie || mode == ijCut) && !listing)) return ijNone;
  if (count.fetch_add(1) + 1 != target) return ijNone;
  if (mode == ijInterrupt) Interrupt(interrupt);
  return mode;
}

}  // namespace

bool TFtpComponent::Dispatch(TOpKind kind, std::function<int()> body) {
  const TInjected injected = InjectFault(kind != okDisconnect, kind == okList);
  switch (injected) {
    case ijError:
      body = [this] { return SetResult(ftpeInjectedFault, FtpErrorText(ftpeInjectedFault)); };
      break;
    case ijLie:
    case ijCut:
      list_fault_ = injected == ijLie ? lfLie : lfCut;
      break;
    case ijInterrupt:
    case ijNone:
      break;
  }
  if (Blocking) {
    std::lock_guard<std::recursive_mutex> lock(op_mutex_);
    abort_requested_ = false;
    in_operation_ = true;
    int code = body();
    in_operation_ = false;
    last_activity_ms_ = SteadyNowMs();
    return code == 0;
  }
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    SetResult(ftpeBusy, "");
    return false;
  }
  std::lock_guard<std::mutex> lock(worker_mutex_);
  if (!worker_.joinable()) worker_ = std::thread([this] { WorkerLoop(); });
  worker_tasks_.push_back([this, kind, body = std::move(body)] {
    int code;
    {
      std::lock_guard<std::recursive_mutex> op(op_mutex_);
      abort_requested_ = false;
      in_operation_ = true;
      code = body();
      in_operation_ = false;
      last_activity_ms_ = SteadyNowMs();
    }
    std::string text = code ? ErrorText(code) : std::string();
    auto finish = [this, kind, code, text] {
      busy_ = false;
      if (kind == okConnect) {
        if (OnConnected) OnConnected(code, text);
      } else if (kind == okDisconnect) {
        if (OnDisconnected) OnDisconnected();
      } else if (OnDone) {
        OnDone(code, text);
      }
    };
    if (owner_loop_) {
      auto alive = alive_;
      owner_loop_->Post([alive, finish] {
        if (*alive) finish();
      });
    } else {
      finish();
    }
  });
  worker_cv_.notify_one();
  return true;
}

void TFtpComponent::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(worker_mutex_);
      worker_cv_.wait(lock, [this] { return worker_stop_ || !worker_tasks_.empty(); });
      if (worker_tasks_.empty()) return;
      task = std::move(worker_tasks_.front());
      worker_tasks_.pop_front();
    }
    task();
  }
}

// ---------------------------------------------------------------------------
// Public operations.

bool TFtpComponent::Connect() {
  return Dispatch(okConnect, [this] { return DoConnect(); });
}

bool TFtpComponent::Disconnect(bool wait_for_logoff) {
  return Dispatch(okDisconnect, [this, wait_for_logoff] { return DoDisconnect(wait_for_logoff); });
}

void TFtpComponent::Abort() {
  abort_requested_ = true;
  sftp_->Abort();
  if (made_) made_->Abort();
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (data_socket_) {
    data_socket_->Interrupt();
  } else if (in_operation_) {
    // Waiting for a reply with no transfer running: only dropping the
    // control connection ends the wait.
    ctrl_.Interrupt();
  }
}

bool TFtpComponent::PutFile() {
  return PutFile(LocalPath, RemotePath);
}
bool TFtpComponent::GetFile() {
  return GetFile(LocalPath, RemotePath);
}

bool TFtpComponent::PutFile(const std::string& local, const std::string& remote) {
  LocalPath = local;
  RemotePath = remote;
  return Dispatch(okOther, [this, local, remote] { return DoPutFile(local, remote); });
}

bool TFtpComponent::GetFile(const std::string& local, const std::string& remote) {
  LocalPath = local;
  RemotePath = remote;
  const int64_t expected = ExpectedSize;
  ExpectedSize = -1;
  return Dispatch(okOther,
                  [this, local, remote, expected] { return DoGetFile(local, remote, expected); });
}

bool TFtpComponent::MakeDir(const std::string& path) {
  return Dispatch(okOther, [this, path] { return DoMakeDir(path); });
}

bool TFtpComponent::RemoveDir(const std::string& path) {
  return Dispatch(okOther, [this, path] {
    if (TRemoteSession* session = ActiveSession())
      return RunSession([&](TNetError& err) { return session->RemoveDir(path, err); });
    return DoSimple("RMD ", path, 250);
  });
}

bool TFtpComponent::DeleteFile(const std::string& path) {
  return Dispatch(okOther, [this, path] {
    if (TRemoteSession* session = ActiveSession())
      return RunSession([&](TNetError& err) { return session->DeleteFile(path, err); });
    return DoSimple("DELE ", path, 250);
  });
}

bool TFtpComponent::Rename(const std::string& old_path, const std::string& new_path) {
  return Dispatch(okOther, [this, old_path, new_path] { return DoRename(old_path, new_path); });
}

bool TFtpComponent::CheckDir(const std::string& path) {
  return Dispatch(okOther, [this, path] { return DoCheckDir(path); });
}

bool TFtpComponent::GetDate(const std::string& path) {
  return Dispatch(okOther, [this, path] { return DoGetDate(path); });
}

bool TFtpComponent::SetAttributes(const std::string& path, const TFtpAttributes& attrs) {
  return Dispatch(okOther, [this, path, attrs] { return DoSetAttributes(path, attrs); });
}

bool TFtpComponent::ListDir(const std::string& path) {
  return Dispatch(okList, [this, path] { return DoList(path); });
}

bool TFtpComponent::RemoteCRC(int type, const std::string& path) {
  return Dispatch(okOther, [this, type, path] { return DoRemoteCRC(type, path); });
}

bool TFtpComponent::LocalCRC(int type, const std::string& path) {
  return Dispatch(okOther, [this, type, path] { return DoLocalCRC(type, path); });
}

void TFtpComponent::RawReceived(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l += "\r\n";
  injected_.Feed(l);
}

// ---------------------------------------------------------------------------
// Control channel.

int TFtpComponent::ConnectionLost(int code, const std::string& text) {
  bool was_connected = state_.exchange(fsDisconnected) != fsDisconnected;
  ctrl_.Close();
  reader_.Reset();
  current_type_ = 0;
  Debug("Connection closed: " + text);
  if (was_connected && !Blocking)
    Emit([this] {
      if (OnDisconnected) OnDisconnected();
    });
  return SetResult(code, text);
}

int TFtpComponent::ReadReply(TFtpReply& reply, int timeout_ms) {
  for (;;) {
    if (injected_.Next(reply) == TFtpReplyReader::rrReply) return 0;
    injected_.Reset();  // what was fed is used up or unusable
    TFtpReplyReader::TResult r = reader_.Next(reply);
    if (r == TFtpReplyReader::rrReply) {
      if (OnPreTranslateReply) {
        std::string text = reply.Text();
        OnPreTranslateReply(text);
      }
      Debug("< " + reply.Text());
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

int TFtpComponent::Command(std::string command, TFtpReply& reply, size_t path_at) {
  std::string sent = command;
  if (OnPreTranslateCommand) OnPreTranslateCommand(sent);
  if (HasLineBreak(sent)) return SetResult(ftpeBadArgument, "Line break in a command: refused");
  if (!sent.empty()) {
    if (!ctrl_.IsOpen()) return SetResult(ftpeNotConnected, "");
    Debug("> " + (StartsText("PASS", sent)   ? std::string("PASS ***")
                  : StartsText("ACCT", sent) ? std::string("ACCT ***")
                                             : sent));
    // The path goes out in the server's own form; a command the handler
    // rewrote goes out as it wrote it.
    std::string line = path_at < sent.size() && sent == command && !UTF8Encoding
                           ? sent.substr(0, path_at) + names_->ToServer(sent.substr(path_at))
                           : sent;
    line += "\r\n";
    TNetError err;
    if (!ctrl_.WriteAll(line.data(), line.size(), TimeoutMs(), err))
      return ConnectionLost(err.code, err.text);
    last_activity_ms_ = SteadyNowMs();
    int rc;
    do {
      rc = ReadReply(reply, TimeoutMs());
    } while (rc == 0 && reply.Code < 200 && !StartsText("RETR", sent) &&
             !StartsText("STOR", sent) && !StartsText("APPE", sent) && !StartsText("LIST", sent) &&
             !StartsText("MLSD", sent) && !StartsText("NLST", sent));
    if (rc) return rc;
  } else {
    // The handler answers for the command through RawReceived.
    if (injected_.Next(reply) != TFtpReplyReader::rrReply) {
      injected_.Reset();
      reply = TFtpReply();
      reply.Code = 500;
      reply.Lines.push_back("500 Command not sent");
    }
  }
  // ACCT carries the proxy password; owners' transcripts only mask PASS.
  if (OnFTPReply)
    OnFTPReply(StartsText("ACCT ", command) ? std::string("ACCT ***") : command, reply.Code,
               reply.Text());
  return 0;
}

int TFtpComponent::ReplyError(const TFtpReply& reply) {
  std::string text = reply.Text();
  int code = reply.Code;
  if (code == 550 && SaysNotFound(text)) code = ftpeNotFound;
  return SetResult(code, text);
}

int TFtpComponent::EnsureConnected() {
  if (state_ != fsConnected || !ctrl_.IsOpen()) return SetResult(ftpeNotConnected, "");
  return 0;
}

int TFtpComponent::SetType(bool ascii) {
  char want = ascii ? 'A' : 'I';
  if (current_type_ == want) return 0;
  TFtpReply r;
  if (int rc = Command(std::string("TYPE ") + want, r)) return rc;
  if (r.Code != 200) return ReplyError(r);
  current_type_ = want;
  return 0;
}

// ---------------------------------------------------------------------------
// Connect and disconnect.

int TFtpComponent::DoConnect() {
  if (state_ == fsConnected && ctrl_.IsOpen()) return SetResult(0, "");
  if (ActiveSession()) return SessionConnect();
  if (Protocol < fpFTP || Protocol > fpFTPSImplicit)
    return SetResult(ftpeBadArgument, "Unknown protocol");
  if (!IsKnownProxyType(ProxyType)) return SetResult(ftpeBadArgument, "Unknown proxy type");
  // Host and proxy log-on go into commands to an FTP proxy as well.
  if (HasLineBreak(Login) || HasLineBreak(Password) || HasLineBreak(Hostname) ||
      HasLineBreak(ProxyLogin) || HasLineBreak(ProxyPassword))
    return SetResult(ftpeBadArgument, "Line break in the log-on");
  proxy_ = TProxySettings{ProxyType, ProxyHostname, ProxyPort, ProxyLogin, ProxyPassword};
  if (proxy_.type == ptSystem) {
    TNetError perr;
    if (!ResolveSystemProxy(Hostname, proxy_, perr)) return SetResult(perr.code, perr.text);
  }
  if (proxy_.type != ptNone && proxy_.host.empty())
    return SetResult(ftpeProxy, "No proxy address is set");
  // Implicit TLS would begin with the proxy, which expects FTP commands.
  if (IsFtpProxy(proxy_.type) && Protocol == fpFTPSImplicit)
    return SetResult(ftpeNotSupported,
                     "Implicit FTPS cannot pass an FTP proxy; use explicit FTPS (AUTH TLS)");
  state_ = fsConnecting;
  reader_.Reset();
  injected_.Reset();
  features_.clear();
  epsv_failed_ = false;
  current_type_ = 0;
  cert_fingerprint_.clear();
  bool tls =
      Protocol == fpFTPSPlainData || Protocol == fpFTPSProtectedData || Protocol == fpFTPSImplicit;
  tls_data_ = Protocol == fpFTPSProtectedData || Protocol == fpFTPSImplicit;

  auto fail = [this](int code, const std::string& text) {
    ctrl_.Close();
    state_ = fsDisconnected;
    return SetResult(code, text);
  };
  TNetError err;
  int port = Port > 0 ? Port : (Protocol == fpFTPSImplicit ? 990 : 21);
  Debug("Connecting to " + Hostname + ":" + std::to_string(port));
  if (IsTunnelProxy(proxy_.type)) {
    Debug("Through the proxy " + proxy_.host);
    if (!ConnectThroughProxy(ctrl_, proxy_, Hostname, uint16_t(port), TimeoutMs(), err))
      return fail(err.code, err.text);
  } else if (proxy_.type != ptNone) {
    // A relay or an FTP proxy stands where the server would.
    int proxy_port = proxy_.port > 0 ? proxy_.port : DefaultProxyPort(proxy_.type);
    Debug("Through the proxy " + proxy_.host + ":" + std::to_string(proxy_port));
    if (!ctrl_.Connect(proxy_.host, uint16_t(proxy_port), TimeoutMs(), err)) {
      if (err.code == ftpeConnectFailed)
        err.Set(ftpeProxy, "Cannot connect to the proxy: " + err.text);
      return fail(err.code, err.text);
    }
  } else if (!ctrl_.Connect(Hostname, uint16_t(port), TimeoutMs(), err)) {
    return fail(err.code, err.text);
  }

  // TLS on the control connection with `peer`, whose certificate must be
  // trusted under that name.
  auto start_tls = [&](const std::string& peer) -> int {
    SSL_CTX* ctx = tls_.Context(err);
    if (!ctx) return fail(err.code, err.text);
    tls_.ClearSessions();
    if (!ctrl_.StartTls(ctx, peer, nullptr, TimeoutMs(), err)) return fail(err.code, err.text);
    std::string folder = TrustFolder.empty() ? DefaultConfigFolder() : TrustFolder;
    std::string message;
    if (!CheckServerCertificate(ctrl_.Ssl(), peer, TTrustedCertificates(folder), cert_fingerprint_,
                                message))
      return fail(ftpeCertUntrusted, message);
    return 0;
  };
  // AUTH TLS and the handshake; no log-on is sent when either fails.
  auto auth_tls = [&](const std::string& peer, bool through_proxy) -> int {
    TFtpReply a;
    if (int rc = Command("AUTH TLS", a)) return fail(rc, ErrorText(rc));
    if (a.Code != 234) {
      if (through_proxy)
        return fail(ftpeProxy,
                    "TLS cannot pass the FTP proxy, so the log-on was not sent: " + a.Text());
      return fail(a.Code, a.Text());
    }
    // Anything the server sent after its AUTH reply would arrive in clear
    // text ahead of the protected session: refuse it.
    if (reader_.Pending() > 0) return fail(ftpeProtocol, "Unexpected data after AUTH TLS");
    return start_tls(peer);
  };

  if (Protocol == fpFTPSImplicit)
    if (int rc = start_tls(Hostname)) return rc;

  TFtpReply r;
  do {
    if (int rc = ReadReply(r, TimeoutMs())) return fail(rc, ErrorText(rc));
  } while (r.Code < 200);
  if (OnFTPReply) OnFTPReply("", r.Code, r.Text());
  if (r.Code != 220) return fail(r.Code, r.Text());

  bool explicit_tls = Protocol == fpFTPSPlainData || Protocol == fpFTPSProtectedData;
  if (IsFtpProxy(proxy_.type)) {
    // SITE and OPEN name the server before its log-on: AUTH TLS then goes
    // through the proxy to the server, and the server's log-on runs inside
    // TLS end to end. With USER user@host the server is named in the log-on
    // itself, so TLS can only be had from the proxy, before that USER.
    bool names_first = proxy_.type == ptFtpSite || proxy_.type == ptFtpOpen;
    if (explicit_tls && !names_first)
      if (int rc = auth_tls(proxy_.host, true)) return rc;
    std::string target = port == 21 ? Hostname : Hostname + ":" + std::to_string(port);
    std::function<int()> secure;
    if (explicit_tls && names_first) secure = [&] { return auth_tls(Hostname, true); };
    if (int rc = ProxyLogOn(target, r, secure)) return fail(rc, ErrorText(rc));
  } else {
    if (explicit_tls)
      if (int rc = auth_tls(Hostname, false)) return rc;
    if (int rc = LogOn(Login, Password, "", r)) return fail(rc, ErrorText(rc));
  }

  if (tls) {
    if (int rc = Command("PBSZ 0", r)) return fail(rc, ErrorText(rc));
    if (r.Code != 200) return fail(r.Code, r.Text());
    if (int rc = Command(tls_data_ ? "PROT P" : "PROT C", r)) return fail(rc, ErrorText(rc));
    if (r.Code != 200) return fail(r.Code, r.Text());
  }

  if (int rc = Command("FEAT", r)) return fail(rc, ErrorText(rc));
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
  // Without UTF-8 on the server's side, names are taken as Latin-1 where
  // they are not UTF-8 (see TServerNames). A choice the owner made after an
  // earlier connection stands when an operation connects again, unless
  // UTF8Mode decides.
  bool owner_choice = UTF8Encoding != utf8_detected_;
  bool server_utf8 = false;
  if (features_.count("UTF8") && UTF8Mode != fumOff) {
    if (int rc = Command("OPTS UTF8 ON", r)) return fail(rc, ErrorText(rc));
    server_utf8 = r.Code >= 200 && r.Code < 300;
    if (!server_utf8 && UTF8Mode == fumAuto)
      Debug("The server refused UTF-8: names are taken as Latin-1");
  }
  // Forced: servers that store UTF-8 names without saying so, or that
  // refuse OPTS UTF8 ON and take UTF-8 anyway.
  if (UTF8Mode == fumForce) server_utf8 = true;
  utf8_detected_ = server_utf8;
  if (!owner_choice || UTF8Mode != fumAuto) UTF8Encoding = server_utf8;
  names_ = TServerNames::Shared(LowerCase(Hostname) + ":" + std::to_string(port));
  if (features_.count("CLNT") && !ClientName.empty() && !HasLineBreak(ClientName)) {
    if (int rc = Command("CLNT " + ClientName, r)) return fail(rc, ErrorText(rc));
  }
  if (int rc = Command("PWD", r)) return fail(rc, ErrorText(rc));
  std::string home;
  cwd_.clear();
  if (r.Code == 257 && ParseQuotedPath(r.Text(), home))
    cwd_ = RemotePath = UTF8Encoding ? home : names_->FromServer(home);

  return MarkConnected();
}

// 0 when logged on; else the error, with the refusing reply's own code.
int TFtpComponent::LogOn(const std::string& user, const std::string& pass,
                         const std::string& account, TFtpReply& r) {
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
int TFtpComponent::ProxyLogOn(const std::string& target, TFtpReply& r,
                              const std::function<int()>& secure) {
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
      return LogOn(Login, Password, "", r);
    }
    case ptFtpUserAtHost:
      return LogOn(Login + "@" + target, Password, "", r);
    default:
      return LogOn(Login + "@" + target, Password, proxy_.password, r);
  }
}

int TFtpComponent::DoDisconnect(bool wait) {
  if (TRemoteSession* session = made_ ? made_.get() : sftp_.get(); session->Connected()) {
    session->Disconnect();
    state_ = fsDisconnected;
    return SetResult(0, "");
  }
  if (ctrl_.IsOpen() && state_ == fsConnected) {
    std::string line = "QUIT\r\n";
    TNetError err;
    Debug("> QUIT");
    if (ctrl_.WriteAll(line.data(), line.size(), TimeoutMs(), err) && wait) {
      TFtpReply r;
      int t = TimeoutMs();
      if (ReadReply(r, t == 0 || t > 5000 ? 5000 : t) == 0 && OnFTPReply)
        OnFTPReply("QUIT", r.Code, r.Text());
    }
  }
  state_ = fsDisconnected;
  ctrl_.Close();
  reader_.Reset();
  current_type_ = 0;
  return SetResult(0, "");
}

void TFtpComponent::KeepAliveLoop() {
  std::unique_lock<std::mutex> lock(keepalive_mutex_);
  while (!keepalive_stop_) {
    keepalive_cv_.wait_for(lock, std::chrono::seconds(1));
    if (keepalive_stop_ || KeepAlive <= 0 || state_ != fsConnected) continue;
    if (SteadyNowMs() - last_activity_ms_ < int64_t(KeepAlive) * 1000) continue;
    std::unique_lock<std::recursive_mutex> op(op_mutex_, std::try_to_lock);
    if (!op.owns_lock() || busy_ || state_ != fsConnected) continue;
    TFtpReply r;
    // A failure here shows up as a lost connection on the next operation.
    if (TRemoteSession* session = made_ ? made_.get() : sftp_.get(); session->Connected())
      session->KeepAlive();
    else
      Command("NOOP", r);
    last_activity_ms_ = SteadyNowMs();
  }
}

// ---------------------------------------------------------------------------
// Data channel.

void TFtpComponent::SetDataSocket(TNetSocket* s) {
  std::lock_guard<std::mutex> lock(data_mutex_);
  data_socket_ = s;
  if (s && abort_requested_) s->Interrupt();
}

// Every transfer and listing opens its data connection, positions it with
// REST when resuming, and sends the command that starts the transfer; a
// refusal at any step closes the data connection again.
int TFtpComponent::OpenTransfer(TDataChannel& dc, int64_t offset, const std::string& verb,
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

int TFtpComponent::OpenData(TDataChannel& dc) {
  TFtpReply r;
  TNetError err;
  // A tunnel proxy carries connections we open, not ones the server opens
  // to us, so its data connections are always passive.
  bool passive = Passive || IsTunnelProxy(proxy_.type);
  if (!Passive && passive) Debug("Passive mode: active mode cannot pass the proxy");
  dc.active = !passive;
  if (passive) {
    uint16_t port = 0;
    if (!epsv_failed_) {
      if (int rc = Command("EPSV", r)) return rc;
      if (r.Code == 229 && ParseEpsvReply(r.Text(), port)) {
        // found
      } else {
        epsv_failed_ = true;
        port = 0;
      }
    }
    if (port == 0) {
      if (ctrl_.Family() == AF_INET6) return ReplyError(r);
      if (int rc = Command("PASV", r)) return rc;
      std::string host;
      if (r.Code != 227) return ReplyError(r);
      if (!ParsePasvReply(r.Text(), host, port))
        return SetResult(ftpeProtocol, "Cannot read the passive-mode reply: " + r.Text());
      // Never connect where the reply points if that is not the server
      // itself: a hostile or confused server could aim us at another host.
      if (host != ctrl_.PeerAddress())
        Debug("Passive address " + host + " replaced by " + ctrl_.PeerAddress());
    }
    SetDataSocket(&dc.conn);
    // Through a tunnel the control connection's peer is the proxy; the data
    // connection goes through it to the server the control connection
    // reached.
    bool ok = IsTunnelProxy(proxy_.type)
                  ? ConnectThroughProxy(dc.conn, proxy_, Hostname, port, TimeoutMs(), err)
                  : dc.conn.Connect(ctrl_.PeerAddress(), port, TimeoutMs(), err);
    if (!ok) {
      SetDataSocket(nullptr);
      return SetResult(err.code == ftpeAborted ? ftpeAborted : ftpeDataConnection,
                       "Cannot open the data connection: " + err.text);
    }
    return 0;
  }
  if (!dc.listener.Listen(ctrl_, MinDataPort, MaxDataPort, err))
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

int TFtpComponent::StartData(TDataChannel& dc) {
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
    SSL_SESSION* session = tls_.TakeSession(ctrl_.Ssl());
    bool ok = dc.conn.StartTls(tls_.Context(err), Hostname, session, TimeoutMs(), err);
    tls_.ReturnSession(session);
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

int TFtpComponent::AbortTransfer(TDataChannel& dc, int code, const std::string& text) {
  SetDataSocket(nullptr);
  dc.conn.Interrupt();
  dc.conn.Close();
  dc.listener.Close();
  if (state_ == fsConnected && ctrl_.IsOpen()) {
    // Servers answer ABOR with one or two replies, depending on whether the
    // transfer had ended on their side. A NOOP behind it marks the end of
    // those replies, so the next command cannot take a stale one.
    std::string line = "ABOR\r\nNOOP\r\n";
    TNetError err;
    Debug("> ABOR");
    if (!ctrl_.WriteAll(line.data(), line.size(), 5000, err)) {
      ConnectionLost(err.code, err.text);
    } else {
      TFtpReply r;
      // An owner that aborts is stopping: a server that does not confirm
      // the abort at once loses the connection rather than hold it up.
      const int most = abort_requested_ ? 1000 : 5000;
      int t = TimeoutMs() == 0 || TimeoutMs() > most ? most : TimeoutMs();
      for (int i = 0; i < 5; ++i) {
        if (ReadReply(r, t) != 0) break;
        if (r.Code == 200) break;  // the NOOP's
        if (OnFTPReply) OnFTPReply("ABOR", r.Code, r.Text());
        if (i == 4) ConnectionLost(ftpeProtocol, "No end of the replies to ABOR");
      }
    }
  }
  return SetResult(code, text);
}

int TFtpComponent::FinishTransfer(TDataChannel& dc, int code, const std::string& text) {
  if (code) return AbortTransfer(dc, code, text);
  SetDataSocket(nullptr);
  dc.conn.Close();
  TFtpReply& r = final_reply_;
  if (int rc = ReadReply(r, TimeoutMs())) return rc;
  if (OnFTPReply) OnFTPReply("", r.Code, r.Text());
  if (r.Code != 226 && r.Code != 250) return ReplyError(r);
  return SetResult(0, "");
}

void TFtpComponent::ReportProgress(int64_t pos, int64_t total, bool force) {
  if (!OnProgress64) return;
  auto now = Clock::now();
  if (!force && now - last_progress_ < std::chrono::milliseconds(100)) return;
  last_progress_ = now;
  Emit([this, pos, total] {
    if (OnProgress64) OnProgress64(pos, total);
  });
}

// ---------------------------------------------------------------------------
// Transfers.

int TFtpComponent::DoGetFile(const std::string& local, const std::string& remote,
                             int64_t expected) {
  if (TRemoteSession* session = ActiveSession())
    return RunSession([&](TNetError& err) { return session->Get(local, remote, expected, err); });
  if (int rc = EnsureConnected()) return rc;
  if (remote.empty() || local.empty()) return SetResult(ftpeBadArgument, "Empty path");
  bool ascii = TransferMode == 1;
  TFtpReply r;
  if (int rc = SetType(ascii)) return rc;
  int64_t total = -1;
  if (int rc = Command("SIZE " + remote, r, 5)) return rc;
  if (r.Code == 213) total = StrToInt64Def(Trim(r.Message()), -1);

  int64_t offset = 0;
  struct stat st;
  if (Resume && !ascii && lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    offset = st.st_size;
  // A local part longer than the file is no part of it: start over.
  const int64_t known = total >= 0 ? total : expected;
  if (known >= 0 && offset > known) offset = 0;
  int fd = OpenDownloadFile(LocalRoot, local, offset > 0);
  if (fd < 0) return SetResult(ftpeLocalFile, LocalErrorText("Cannot write", local));
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  TDataChannel dc;
  if (int rc = OpenTransfer(dc, offset, "RETR ", remote, r)) return rc;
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
    Debug("The server states " + std::to_string(total) + " bytes, the owner expected " +
          std::to_string(expected) + ": the file changed since it was listed");
  }
  // In ASCII mode line ends change the count on the way, so only a run far
  // past the size is caught.
  const int64_t cut_off = total < 0 ? -1
                          : ascii   ? DownloadCutOff(2 * total)
                                    : DownloadCutOff(total);
  if (int rc = StartData(dc)) return AbortTransfer(dc, rc, ErrorText(rc));

  std::vector<char> buf(kTransferBuffer);
  int64_t pos = offset, moved = 0;
  const int64_t start = SteadyNowMs();
  bool pending_cr = false;
  TNetError err;
  int code = 0;
  std::string text;
  ReportProgress(pos, total, true);
  for (;;) {
    long n = dc.conn.Read(buf.data(), buf.size(), TimeoutMs(), err);
    if (n < 0) {
      code = abort_requested_ ? ftpeAborted : err.code;
      text = err.text;
      break;
    }
    if (n == 0) break;
    if (cut_off >= 0 && pos + n > cut_off) {
      code = ftpeOverlongTransfer;
      text = CutOffText(pos + n, total);
      break;
    }
    const char* out = buf.data();
    size_t out_len = size_t(n);
    std::string converted;
    if (ascii) {
      // CR LF becomes LF; a CR at the end of one block waits for the next.
      converted.reserve(out_len + 1);
      for (long i = 0; i < n; ++i) {
        char c = buf[size_t(i)];
        if (pending_cr) {
          if (c != '\n') converted += '\r';
          pending_cr = false;
        }
        if (c == '\r')
          pending_cr = true;
        else
          converted += c;
      }
      out = converted.data();
      out_len = converted.size();
    }
    while (out_len > 0) {
      ssize_t w = ::write(fd, out, out_len);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      out += w;
      out_len -= size_t(w);
    }
    if (out_len > 0) {
      code = ftpeLocalFile;
      text = LocalErrorText("Cannot write", local);
      break;
    }
    pos += n;
    moved += n;
    const int64_t ms = SteadyNowMs() - start;
    if (ms > 0) transfer_rate_ = double(moved) * 1000.0 / double(ms);
    ReportProgress(pos, total, false);
    PaceTransfer(moved, start, MaxTransferRate, abort_requested_);
  }
  if (code == 0 && pending_cr && ::write(fd, "\r", 1) != 1) {
    code = ftpeLocalFile;
    text = LocalErrorText("Cannot write", local);
  }
  if (code == 0 && ::close(fd) != 0) {
    code = ftpeLocalFile;
    text = LocalErrorText("Cannot write", local);
  }
  guard.fd = -1;
  if (code == 0) ReportProgress(pos, total, true);
  if (int rc = FinishTransfer(dc, code, text)) return rc;
  // The server's success reply says nothing of the bytes that arrived.
  if (!ascii && (code = CheckDownloadSize(pos, total, text)) != 0) return SetResult(code, text);
  return 0;
}

int TFtpComponent::DoPutFile(const std::string& local, const std::string& remote) {
  if (TRemoteSession* session = ActiveSession()) return SessionPut(*session, local, remote);
  if (int rc = EnsureConnected()) return rc;
  if (remote.empty() || local.empty()) return SetResult(ftpeBadArgument, "Empty path");
  bool ascii = TransferMode == 1;
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SetResult(ftpeLocalFile, LocalErrorText("Cannot read", local));
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return SetResult(ftpeLocalFile, "Not a file: " + local);
  int64_t total = st.st_size;
  const TSourceStamp before = SourceStampOf(st);
  TFtpReply r;
  if (int rc = SetType(ascii)) return rc;
  int64_t offset = 0;
  if (Resume && !ascii && MayResumeUpload(local, remote)) {
    if (int rc = Command("SIZE " + remote, r, 5)) return rc;
    if (r.Code == 213) offset = StrToInt64Def(Trim(r.Message()), 0);
    if (offset < 0 || offset > total) offset = 0;
    if (offset > 0 && lseek(fd, offset, SEEK_SET) != offset)
      return SetResult(ftpeLocalFile, LocalErrorText("Cannot read", local));
  }
  TDataChannel dc;
  if (int rc = OpenTransfer(dc, offset, "STOR ", remote, r)) return rc;
  if (int rc = StartData(dc)) return AbortTransfer(dc, rc, ErrorText(rc));

  std::vector<char> buf(kTransferBuffer);
  int64_t pos = offset, moved = 0;
  const int64_t start = SteadyNowMs();
  bool prev_cr = false;
  TNetError err;
  int code = 0;
  std::string text;
  ReportProgress(pos, total, true);
  for (;;) {
    // Only the bytes the file had when the upload began: one that keeps
    // growing would otherwise never end.
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), total - pos));
    if (want == 0) break;
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = ftpeLocalFile;
      text = LocalErrorText("Cannot read", local);
      break;
    }
    if (n == 0) break;
    const char* out = buf.data();
    size_t out_len = size_t(n);
    std::string converted;
    if (ascii) {
      converted.reserve(out_len + out_len / 16 + 1);
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[size_t(i)];
        if (c == '\n' && !prev_cr) converted += '\r';
        converted += c;
        prev_cr = c == '\r';
      }
      out = converted.data();
      out_len = converted.size();
    }
    if (!dc.conn.WriteAll(out, out_len, TimeoutMs(), err)) {
      code = abort_requested_ ? ftpeAborted : err.code;
      text = err.text;
      break;
    }
    pos += n;
    moved += n;
    const int64_t ms = SteadyNowMs() - start;
    if (ms > 0) transfer_rate_ = double(moved) * 1000.0 / double(ms);
    ReportProgress(pos, total, false);
    PaceTransfer(moved, start, MaxTransferRate, abort_requested_);
  }
  // Tickets the server sent on this connection are lost once we have sent
  // our close_notify; take them now for the next data connection.
  if (code == 0) dc.conn.ProcessPendingTls();
  if (code == 0 && !dc.conn.FinishSending(TimeoutMs(), err)) {
    code = abort_requested_ ? ftpeAborted : err.code;
    text = err.text;
  }
  if (code == 0) ReportProgress(pos, total, true);
  return CheckUploadSource(FinishTransfer(dc, code, text), local, remote, before);
}

int TFtpComponent::CheckUploadSource(int rc, const std::string& local, const std::string& remote,
                                     const TSourceStamp& before) {
  std::string text;
  const std::string key = local + '\n' + remote;
  if (CheckSourceUnchanged(local, before, text) == 0) {
    if (rc == 0 && changed_upload_ == key) changed_upload_.clear();
    return rc;
  }
  Debug(text);
  changed_upload_ = key;
  return rc ? rc : SetResult(ftpeSourceChanged, text);
}

bool TFtpComponent::MayResumeUpload(const std::string& local, const std::string& remote) const {
  return changed_upload_ != local + '\n' + remote;
}

int TFtpComponent::DoList(const std::string& path) {
  const TListFault fault = std::exchange(list_fault_, lfNone);  // see InjectFault
  if (TRemoteSession* session = ActiveSession()) return SessionList(*session, path);
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    dir_items_.clear();
  }
  if (int rc = EnsureConnected()) return rc;
  if (path.empty()) return SetResult(ftpeBadArgument, "Empty folder path");
  bool mlsd = features_.count("MLST") > 0 || features_.count("MLSD") > 0;
  TFtpReply r;
  if (int rc = SetType(false)) return rc;
  TDataChannel dc;
  std::string verb = mlsd ? "MLSD " : (ListParams.empty() ? "LIST " : "LIST " + ListParams + " ");
  if (int rc = OpenTransfer(dc, 0, verb, path, r)) return rc;
  if (int rc = StartData(dc)) return AbortTransfer(dc, rc, ErrorText(rc));

  // Wall-clock UTC "now" for Unix dates given with a time instead of a year.
  TDateTime now = UnixTimeToDateTime(int64_t(std::time(nullptr)));
  std::vector<TFtpDirItem> items;
  std::string pending;
  std::vector<char> buf(65536);
  TNetError err;
  int code = 0;
  std::string text;
  // Every line is accounted for: a line that cannot be read may have been
  // an entry, and a listing without it would make that entry look deleted.
  bool have_unreadable = false;
  std::string unreadable;
  const int64_t max_entries = MaxListEntries;
  // False once the listing holds more entries than allowed.
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;
    bool convert = !UTF8Encoding && !IsValidUtf8(line);
    if (OnListItems) OnListItems(convert ? Latin1ToUtf8(line) : std::string(line));
    TFtpDirItem item;
    TListParseResult res = mlsd ? ParseMlsdLine(line, item) : ParseListLine(line, now, item);
    switch (res) {
      case lprEntry:
        if (!UTF8Encoding) item.Name = names_->FromServer(item.RawName);
        if (max_entries >= 0 && int64_t(items.size()) >= max_entries) return false;
        items.push_back(std::move(item));
        break;
      case lprNotEntry:
        Debug("Listing line without an entry: " + EscapeLine(line));
        break;
      case lprUnsafeName:
        Debug("Listing entry left out, its name is not a plain name: " + EscapeLine(line));
        break;
      case lprUnreadable:
        Debug("Unreadable listing line: " + EscapeLine(line));
        if (!have_unreadable) unreadable = EscapeLine(line);
        have_unreadable = true;
        break;
    }
    return true;
  };
  auto too_many = [&] {
    code = ftpeTooManyEntries;
    text =
        "The listing of " + path + " holds more than " + std::to_string(max_entries) + " entries";
  };
  for (;;) {
    long n = dc.conn.Read(buf.data(), buf.size(), TimeoutMs(), err);
    if (n < 0) {
      code = abort_requested_ ? ftpeAborted : err.code;
      text = err.text;
      break;
    }
    if (n == 0) break;
    pending.append(buf.data(), size_t(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (!take_line(std::string_view(pending).substr(start, nl - start))) {
        too_many();
        break;
      }
      start = nl + 1;
    }
    if (code) break;
    pending.erase(0, start);
    if (fault == lfCut) {
      code = ftpeInjectedFault;
      text = "Listing cut in the middle (injected)";
      break;
    }
    if (pending.size() > TFtpReplyReader::kMaxLine) {
      code = ftpeProtocol;
      text = "A listing line longer than 64 KiB";
      break;
    }
  }
  if (code == 0 && !pending.empty() && !take_line(pending)) too_many();
  if (int rc = FinishTransfer(dc, code, text)) return rc;
  if (fault == lfLie)
    items.clear(), final_reply_ = {226, {"226 Transfer done (but failed to open directory)."}};
  // A listing the server cut short must not pass for the whole folder: the
  // missing entries would look deleted.
  std::string closing = final_reply_.Text();
  if (ContainsText(closing, "truncat") || SaysFailed(closing))
    return SetResult(ftpeListingIncomplete,
                     FtpErrorText(ftpeListingIncomplete) + ": " + path + ": " + closing);
  if (have_unreadable)
    return SetResult(ftpeListingIncomplete,
                     "Unreadable line in the listing of " + path + ": \"" + unreadable + "\"");
  // Servers answer the listing of a missing folder with an empty success,
  // and that of a file with the file itself; neither shows a folder.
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
  if (int rc = ResolveLinks(path, items)) return rc;
  std::lock_guard<std::mutex> lock(result_mutex_);
  dir_items_ = std::move(items);
  last_error_ = 0;
  last_text_.clear();
  return 0;
}

// A listing shows a link's own size and time, or (MLSD) only that it is a
// link. SIZE follows the link: a file answers with its size; otherwise the
// link is entered as a folder. A server without SIZE keeps what the
// listing told for a link that is no folder.
int TFtpComponent::ResolveLinks(const std::string& folder, std::vector<TFtpDirItem>& items) {
  for (TFtpDirItem& item : items) {
    if (item.Type != fitLink) continue;
    const std::string full = folder + (folder.back() == '/' ? "" : "/") + item.Name;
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
      continue;
    }
    const int rc = ConfirmFolder(full);
    if (rc == 0)
      item.LinkToFolder = true;
    else if (rc != ftpeNotFound && rc != ftpeListingIncomplete)
      return rc;
    else if (no_size)
      item.Type = fitFile;
    Debug("Link " + full +
          (rc == 0   ? " leads to a folder"
           : no_size ? " taken as a file"
                     : " cannot be read"));
  }
  return 0;
}

// The path of a listing that shows no folder is one: MLST tells its type;
// without MLST the folder is entered, and left again for the one the
// connection was in.
int TFtpComponent::ConfirmFolder(const std::string& path) {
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
    if (r.Code == 257 && ParseQuotedPath(r.Text(), home))
      cwd_ = UTF8Encoding ? home : names_->FromServer(home);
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
      Debug("Cannot return to the folder " + back + ": " + r.Text());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Other commands.

int TFtpComponent::DoSimple(const std::string& verb, const std::string& path, int ok_code) {
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  if (int rc = Command(verb + path, r, verb.size())) return rc;
  if (r.Code != ok_code && !(r.Code >= 200 && r.Code < 300)) return ReplyError(r);
  return SetResult(0, "");
}

int TFtpComponent::DoMakeDir(const std::string& path) {
  if (TRemoteSession* session = ActiveSession())
    return RunSession([&](TNetError& err) { return session->MakeDir(path, err); });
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

int TFtpComponent::DoRename(const std::string& old_path, const std::string& new_path) {
  if (TRemoteSession* session = ActiveSession())
    return RunSession([&](TNetError& err) { return session->Rename(old_path, new_path, err); });
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  if (int rc = Command("RNFR " + old_path, r, 5)) return rc;
  if (r.Code != 350) return ReplyError(r);
  if (int rc = Command("RNTO " + new_path, r, 5)) return rc;
  if (r.Code != 250) return ReplyError(r);
  return SetResult(0, "");
}

int TFtpComponent::DoCheckDir(const std::string& path) {
  if (TRemoteSession* session = ActiveSession())
    return RunSession([&](TNetError& err) { return session->CheckDir(path, err); });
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

int TFtpComponent::DoGetDate(const std::string& path) {
  if (TRemoteSession* session = ActiveSession()) return SessionGetDate(*session, path);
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
  last_date_ = when;
  last_size_ = size;
  // The event carries 0 for a size MDTM did not tell.
  int64_t event_size = size < 0 ? 0 : size;
  Emit([this, event_size, when] {
    if (OnAttributes) OnAttributes(event_size, 0, 0, 0, when, when);
  });
  return SetResult(0, "");
}

// MFMT where the server offers it; else SITE UTIME where it announces that;
// else the older "MDTM time path", and SITE UTIME after all when MDTM will
// not take a time. ProFTPD, for one, reads "MDTM time path" as a file name
// and answers 550, so a refused MDTM is no reason to give up.
int TFtpComponent::SetRemoteTime(const std::string& path, const std::string& stamp) {
  TFtpReply r;
  auto done = [](const TFtpReply& reply) { return reply.Code >= 200 && reply.Code < 300; };
  auto unknown = [](const TFtpReply& reply) {
    return reply.Code == 500 || reply.Code == 501 || reply.Code == 502 || reply.Code == 504;
  };
  if (features_.count("MFMT")) {
    if (int rc = Command("MFMT " + stamp + " " + path, r, 6 + stamp.size())) return rc;
    if (done(r)) return 0;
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

int TFtpComponent::DoSetAttributes(const std::string& path, const TFtpAttributes& attrs) {
  if (TRemoteSession* session = ActiveSession())
    return RunSession([&](TNetError& err) { return session->SetAttributes(path, attrs, err); });
  if (int rc = EnsureConnected()) return rc;
  TFtpReply r;
  if (attrs.HasModified) {
    if (int rc = SetRemoteTime(path, FormatFtpTimestamp(attrs.Modified))) return rc;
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

int TFtpComponent::DoRemoteCRC(int type, const std::string& path) {
  if (TRemoteSession* session = ActiveSession()) return SessionChecksum(*session, type, path);
  if (int rc = EnsureConnected()) return rc;
  const char* cmd = type == fctCRC32  ? "XCRC "
                    : type == fctMD5  ? "XMD5 "
                    : type == fctSHA1 ? "XSHA1 "
                                      : nullptr;
  if (!cmd) return SetResult(ftpeBadArgument, "Unknown checksum type");
  TFtpReply r;
  if (path.find(' ') != std::string::npos && features_.count("HASH")) {
    // X-commands take optional range arguments after the path, so servers
    // split a path with blanks; HASH takes the whole rest of the line.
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
  std::lock_guard<std::mutex> lock(result_mutex_);
  list_item_ = hex;
  last_error_ = 0;
  last_text_.clear();
  return 0;
}

int TFtpComponent::DoLocalCRC(int type, const std::string& path) {
  if (type != fctCRC32 && type != fctMD5 && type != fctSHA1)
    return SetResult(ftpeBadArgument, "Unknown checksum type");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SetResult(ftpeLocalFile, LocalErrorText("Cannot read", path));
  std::vector<unsigned char> buf(kTransferBuffer);
  uLong crc = crc32(0L, Z_NULL, 0);
  EVP_MD_CTX* md = nullptr;
  if (type != fctCRC32) {
    md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, type == fctMD5 ? EVP_md5() : EVP_sha1(), nullptr);
  }
  int code = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = SetResult(ftpeLocalFile, LocalErrorText("Cannot read", path));
      break;
    }
    if (n == 0) break;
    if (abort_requested_) {
      code = SetResult(ftpeAborted, "");
      break;
    }
    if (md)
      EVP_DigestUpdate(md, buf.data(), size_t(n));
    else
      crc = crc32(crc, buf.data(), uInt(n));
  }
  ::close(fd);
  std::string hex;
  if (code == 0) {
    char tmp[3];
    if (md) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(md, digest, &len);
      for (unsigned i = 0; i < len; ++i) {
        std::snprintf(tmp, sizeof tmp, "%02X", digest[i]);
        hex += tmp;
      }
    } else {
      char crc_hex[16];
      std::snprintf(crc_hex, sizeof crc_hex, "%08lX", static_cast<unsigned long>(crc));
      hex = crc_hex;
    }
  }
  if (md) EVP_MD_CTX_free(md);
  if (code) return code;
  std::lock_guard<std::mutex> lock(result_mutex_);
  list_item_ = hex;
  last_error_ = 0;
  last_text_.clear();
  return 0;
}

// ---------------------------------------------------------------------------
// Sessions.

namespace {
std::mutex g_factory_mutex;
TSessionFactory g_factory;
}  // namespace

void SetSessionFactory(TSessionFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  g_factory = std::move(factory);
}

TSessionFactory CurrentSessionFactory() {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  return g_factory;
}

TRemoteSession* TFtpComponent::ActiveSession() {
  if (made_) return made_.get();
  // FTP and FTPS still run in the component itself; SFTP has its session.
  return Protocol == fpSFTP ? sftp_.get() : nullptr;
}

int TFtpComponent::RunSession(const std::function<bool(TNetError&)>& op) {
  if (state_ != fsConnected) return SetResult(ftpeNotConnected, "");
  TNetError err;
  if (!op(err)) return SetResult(err.code, err.text);
  return SetResult(0, "");
}

int TFtpComponent::SessionConnect() {
  TRemoteSession* session = ActiveSession();
  if (state_ == fsConnected && session->Connected()) return SetResult(0, "");
  std::string home;
  TNetError err;
  if (!session->Connect(home, err)) {
    if (state_ == fsConnecting) state_ = fsDisconnected;
    return SetResult(err.code, err.text);
  }
  RemotePath = home;
  return MarkConnected();
}

// The end of every successful log-on, whatever the protocol: the idle
// keep-alive starts with the first connection that asks for it.
int TFtpComponent::MarkConnected() {
  state_ = fsConnected;
  last_activity_ms_ = SteadyNowMs();
  if (KeepAlive > 0 && !keepalive_.joinable())
    keepalive_ = std::thread([this] { KeepAliveLoop(); });
  Debug("Connected");
  return SetResult(0, "");
}

int TFtpComponent::SessionPut(TRemoteSession& session, const std::string& local,
                              const std::string& remote) {
  TSourceStamp before;
  bool stamped = false;
  const bool may_resume = MayResumeUpload(local, remote);
  int rc = RunSession(
      [&](TNetError& err) { return session.Put(local, remote, may_resume, before, stamped, err); });
  return stamped ? CheckUploadSource(rc, local, remote, before) : rc;
}

int TFtpComponent::SessionList(TRemoteSession& session, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    dir_items_.clear();
  }
  std::vector<TFtpDirItem> items;
  int rc = RunSession([&](TNetError& err) { return session.List(path, items, err); });
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(result_mutex_);
    dir_items_ = std::move(items);
  }
  return rc;
}

int TFtpComponent::SessionGetDate(TRemoteSession& session, const std::string& path) {
  TRemoteStat st;
  int rc = RunSession([&](TNetError& err) { return session.GetDate(path, st, err); });
  if (rc) return rc;
  last_date_ = st.Modified;
  last_size_ = st.HasSize ? st.Size : -1;
  Emit([this, st] {
    if (OnAttributes)
      OnAttributes(st.Size, st.Uid, st.Gid, st.Permissions, st.Accessed, st.Modified);
  });
  return 0;
}

int TFtpComponent::SessionChecksum(TRemoteSession& session, int type, const std::string& path) {
  // Answered without a connection: whether a protocol has checksums does
  // not depend on one.
  std::string sum;
  TNetError err;
  bool ok = session.RemoteChecksum(type, path, sum, err);
  if (ok) {
    std::lock_guard<std::mutex> lock(result_mutex_);
    list_item_ = sum;
  }
  return SetResult(ok ? 0 : err.code, ok ? "" : err.text);
}

TSessionSettings TFtpComponent::Settings() const {
  TSessionSettings s;
  s.Hostname = Hostname;
  s.Port = Port;
  s.Login = Login;
  s.Password = Password;
  s.ProxyType = ProxyType;
  s.ProxyHostname = ProxyHostname;
  s.ProxyPort = ProxyPort;
  s.ProxyLogin = ProxyLogin;
  s.ProxyPassword = ProxyPassword;
  s.TimeoutMs = TimeoutMs();
  s.MaxTransferRate = MaxTransferRate;
  s.Resume = Resume;
  s.LocalRoot = LocalRoot;
  s.MaxListEntries = MaxListEntries;
  s.Authentication = Authentication;
  s.PrivateKeyFile = PrivateKeyFile;
  s.PrivateKeyPassword = PrivateKeyPassword;
  s.TrustFolder = TrustFolder;
  return s;
}

void TFtpComponent::Progress(int64_t position, int64_t total) {
  Emit([this, position, total] {
    if (OnProgress64) OnProgress64(position, total);
  });
}

void TFtpComponent::SetTransferRate(double bytes_per_second) {
  transfer_rate_ = bytes_per_second;
}

void TFtpComponent::WatchSocket(TNetSocket* socket) {
  SetDataSocket(socket);
}

void TFtpComponent::ConnectionClosed(const std::string& text) {
  if (state_.exchange(fsDisconnected) != fsConnected) return;
  Debug("Connection closed: " + text);
  if (!Blocking)
    Emit([this] {
      if (OnDisconnected) OnDisconnected();
    });
}

void TFtpComponent::ConnectStarting() {
  features_.clear();
  state_ = fsConnecting;
}

std::string TFtpComponent::HostKeyFingerprint() const {
  return sftp_->HostKeyFingerprint();
}

bool TFtpComponent::AcceptHostKey(const std::string& fingerprint) {
  std::lock_guard<std::recursive_mutex> lock(op_mutex_);
  TNetError err;
  if (!sftp_->AcceptHostKey(fingerprint, err)) {
    SetResult(err.code, err.text);
    return false;
  }
  SetResult(0, "");
  return true;
}

}  // namespace tw
