#include "net/sftp_transport.h"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "net/net_socket.h"
#include "net/transfer_checks.h"
#include "net/transfer_pace.h"
#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/safe_path.h"

namespace tw {

namespace {

// What makes SFTP fast is many requests in flight. Uploads keep 64 writes of
// 32 KiB in flight, as OpenSSH does; that is also the window OpenSSH's server
// opens for a session, so more would only wait for its window adjust.
// libssh2 splits what it is handed into packets and keeps them until they
// are acknowledged.
constexpr size_t kWriteWindow = 64 * 32 * 1024;
// Room to read the next part of the file while a window is in flight.
constexpr size_t kWriteBuffer = 2 * kWriteWindow;
// libssh2 asks for four times the buffer it is given ahead, at most 8 MiB,
// and widens our receive window to match. Downloads keep that most: at 40 ms
// round trip they ran faster with 8 MiB ahead than with 2 MiB.
constexpr size_t kReadBlock = 2 * 1024 * 1024;
// The transfer buffers are sized to the file: a buffer of the full size for
// each of thousands of small files costs the time to clear it, and, once
// freed, stays resident in the malloc arena of every worker thread. It also
// set libssh2 asking for 8 MiB ahead of a file of a few bytes.
constexpr int64_t kMinReadBlock = 8 * 1024;
// Listing handles whose close answer is not read yet; past this many the
// next listing waits for them.
constexpr size_t kMaxPendingCloses = 16;
constexpr uint64_t kMaxKnownHostsSize = 16 * 1024 * 1024;
constexpr uint64_t kMaxKeyFileSize = 1024 * 1024;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string SessionErrorText(LIBSSH2_SESSION* session) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(session, &msg, &len, 0);
  return msg && len > 0 ? std::string(msg, size_t(len)) : std::string("unknown error");
}

std::string StatusText(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_EOF:
      return "end of file";
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH:
      return "not found";
    case LIBSSH2_FX_PERMISSION_DENIED:
      return "permission denied";
    case LIBSSH2_FX_FAILURE:
      return "the server reported a failure";
    case LIBSSH2_FX_BAD_MESSAGE:
      return "the server did not understand the request";
    case LIBSSH2_FX_NO_CONNECTION:
    case LIBSSH2_FX_CONNECTION_LOST:
      return "the server lost its connection";
    case LIBSSH2_FX_OP_UNSUPPORTED:
      return "not supported by the server";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS:
      return "already exists";
    case LIBSSH2_FX_WRITE_PROTECT:
      return "write-protected";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
      return "no space left on the server";
    case LIBSSH2_FX_QUOTA_EXCEEDED:
      return "quota exceeded";
    case LIBSSH2_FX_DIR_NOT_EMPTY:
      return "the folder is not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY:
      return "not a folder";
    case LIBSSH2_FX_INVALID_FILENAME:
      return "invalid file name";
    default:
      return "SFTP status " + std::to_string(status);
  }
}

struct THostKeyKind {
  int known_mask;
  const char* name;
};

THostKeyKind HostKeyKind(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return {LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa"};
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return {LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521"};
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return {LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519"};
    default:
      return {LIBSSH2_KNOWNHOST_KEY_UNKNOWN, "unknown"};
  }
}

// The name known_hosts files use: "[host]:port" for other ports than 22,
// as OpenSSH writes it. Only that exact form is compared, so a key recorded
// for the same host on another port is neither used nor replaced.
std::string KnownHostName(const std::string& host, int port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  return lines;
}

bool IsEntryLine(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string::npos && line[i] != '#';
}

// Whether one known_hosts line names `host_name` with a key other than
// `key`: the line a changed key replaces.
bool LineHasOtherKey(LIBSSH2_SESSION* session, const std::string& line,
                     const std::string& host_name, const std::string& key, int key_mask) {
  LIBSSH2_KNOWNHOSTS* one = libssh2_knownhost_init(session);
  if (!one) return false;
  bool other = false;
  if (libssh2_knownhost_readline(one, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) ==
      0) {
    int rc = libssh2_knownhost_check(
        one, host_name.c_str(), key.data(), key.size(),
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_mask, nullptr);
    other = rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
  }
  libssh2_knownhost_free(one);
  return other;
}

int PassphraseCallback(char* buf, int size, int, void* user) {
  const std::string* pass = static_cast<const std::string*>(user);
  int n = int(std::min<size_t>(pass->size(), size_t(size)));
  std::memcpy(buf, pass->data(), size_t(n));
  return n;
}

uint32_t ReadU32(const std::string& s, size_t& pos, bool& ok) {
  if (pos + 4 > s.size()) {
    ok = false;
    return 0;
  }
  uint32_t v = (uint32_t(uint8_t(s[pos])) << 24) | (uint32_t(uint8_t(s[pos + 1])) << 16) |
               (uint32_t(uint8_t(s[pos + 2])) << 8) | uint32_t(uint8_t(s[pos + 3]));
  pos += 4;
  return v;
}

// The cipher an OpenSSH-format key is encrypted with ("none" when it is
// not), or empty when the file is not such a key.
std::string OpenSshKeyCipher(const std::string& text) {
  static const char kBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
  static const char kEnd[] = "-----END OPENSSH PRIVATE KEY-----";
  size_t b = text.find(kBegin);
  size_t e = text.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  std::string body;
  for (size_t i = b + sizeof kBegin - 1; i < e; ++i)
    if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
  std::string raw;
  if (!Base64Decode(body, raw)) return "";
  static const char kMagic[] = "openssh-key-v1";  // followed by a NUL
  if (raw.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0) return "";
  size_t pos = sizeof kMagic;
  bool ok = true;
  uint32_t len = ReadU32(raw, pos, ok);
  if (!ok || len == 0 || len > 64 || pos + len > raw.size()) return "";
  return raw.substr(pos, len);
}

struct TKbdContext {
  const std::string* password;
};

void KeyboardInteractive(const char*, int, const char*, int, int num_prompts,
                         const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                         LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  auto* ctx = static_cast<TKbdContext*>(*abstract);
  for (int i = 0; i < num_prompts; ++i) {
    // libssh2 frees the answers with its default allocator, free().
    responses[i].text = static_cast<char*>(std::malloc(ctx->password->size() + 1));
    if (!responses[i].text) {
      responses[i].length = 0;
      continue;
    }
    std::memcpy(responses[i].text, ctx->password->data(), ctx->password->size());
    responses[i].text[ctx->password->size()] = '\0';
    responses[i].length = unsigned(ctx->password->size());
  }
}

std::string PermissionText(unsigned long mode) {
  static const char kFlags[] = "rwxrwxrwx";
  std::string s(9, '-');
  for (int i = 0; i < 9; ++i)
    if (mode & (1UL << (8 - i))) s[size_t(i)] = kFlags[i];
  return s;
}

}  // namespace

bool TSftpStat::IsDir() const {
  return HasPermissions && LIBSSH2_SFTP_S_ISDIR(unsigned(Permissions));
}
bool TSftpStat::IsLink() const {
  return HasPermissions && LIBSSH2_SFTP_S_ISLNK(unsigned(Permissions));
}
bool TSftpStat::IsRegular() const {
  return HasPermissions && LIBSSH2_SFTP_S_ISREG(unsigned(Permissions));
}

TSftpTransport::TSftpTransport() {
  InitLibrary();
}

TSftpTransport::~TSftpTransport() {
  Disconnect();
}

bool TSftpTransport::Fail(int code, const std::string& text) {
  last_error_ = code;
  last_text_ = text.empty() ? SftpErrorText(code) : text;
  Debug("Error " + std::to_string(code) + ": " + last_text_);
  return false;
}

bool TSftpTransport::Ok() {
  last_error_ = 0;
  last_text_.clear();
  return true;
}

void TSftpTransport::Debug(const std::string& line) const {
  if (OnDebug) OnDebug(line);
}

bool TSftpTransport::Require() {
  FinishCloses(false);
  if (sftp_) return true;
  return Fail(ftpeNotConnected, "");
}

void TSftpTransport::FinishCloses(bool wait) {
  while (!closing_.empty() && sftp_) {
    LIBSSH2_SFTP_HANDLE* h = closing_.front();
    int rc = wait ? int(Call([&] { return libssh2_sftp_close_handle(h); }))
                  : libssh2_sftp_close_handle(h);
    // Answers come in the order asked, so the later ones are not in yet.
    if (rc == LIBSSH2_ERROR_EAGAIN) return;
    closing_.erase(closing_.begin());
    if (rc == 0) continue;
    Debug("Closing a folder listing failed");
    if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL) CloseSession();
  }
  closing_.clear();  // a closed session has freed them
}

template <class F>
long TSftpTransport::Call(F&& f) {
  int64_t deadline = timeout_ms_ > 0 ? SteadyNowMs() + timeout_ms_ : 0;
  for (;;) {
    long rc = long(f());
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (!WaitSocket(deadline)) return LIBSSH2_ERROR_TIMEOUT;
  }
}

template <class F>
auto TSftpTransport::CallPtr(F&& f) -> decltype(f()) {
  int64_t deadline = timeout_ms_ > 0 ? SteadyNowMs() + timeout_ms_ : 0;
  ptr_error_ = 0;
  for (;;) {
    auto p = f();
    if (p) return p;
    int rc = libssh2_session_last_errno(session_);
    if (rc != LIBSSH2_ERROR_EAGAIN) {
      ptr_error_ = rc;
      return p;
    }
    if (!WaitSocket(deadline)) {
      ptr_error_ = LIBSSH2_ERROR_TIMEOUT;
      return p;
    }
  }
}

bool TSftpTransport::WaitSocket(int64_t deadline) {
  // Always wait for input too: while libssh2 waits to send, the server may
  // be waiting for us to read its answers, and both would stall until the
  // socket buffers happened to drain.
  short events = POLLIN;
  if (libssh2_session_block_directions(session_) & LIBSSH2_SESSION_BLOCK_OUTBOUND)
    events |= POLLOUT;
  int wait = 1000;
  if (deadline > 0) {
    int64_t left = deadline - SteadyNowMs();
    if (left <= 0) return false;
    wait = int(std::min<int64_t>(left, wait));
  }
  pollfd p{fd_, events, 0};
  int r = poll(&p, 1, wait);
  return r >= 0 || errno == EINTR;
}

void TSftpTransport::CloseSession() {
  closing_.clear();
  if (sftp_) {
    libssh2_sftp_shutdown(sftp_);
    sftp_ = nullptr;
  }
  if (session_) {
    libssh2_session_free(session_);
    session_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TSftpTransport::Disconnect() {
  if (session_ && sftp_) {
    // A short wait: a server that went away must not hold up the log-off.
    int saved = timeout_ms_;
    timeout_ms_ = 2000;
    FinishCloses(true);  // closes a session that broke meanwhile
    if (sftp_) {
      LIBSSH2_SFTP* sftp = sftp_;
      sftp_ = nullptr;
      Call([&] { return libssh2_sftp_shutdown(sftp); });
      Call([&] { return libssh2_session_disconnect(session_, "Normal Shutdown"); });
    }
    timeout_ms_ = saved;
  }
  CloseSession();
}

bool TSftpTransport::FailCall(int rc, const std::string& what, const std::string& path) {
  std::string subject = path.empty() ? what : what + " " + path;
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_) {
    unsigned long status = libssh2_sftp_last_error(sftp_);
    return Fail(SftpStatusToError(status), subject + ": " + StatusText(status));
  }
  std::string detail = rc == LIBSSH2_ERROR_TIMEOUT
                           ? "no answer within " + std::to_string(timeout_ms_) + " ms"
                       : session_ ? SessionErrorText(session_)
                                  : std::string("not connected");
  int code;
  if (abort_)
    code = ftpeAborted;
  else if (rc == LIBSSH2_ERROR_TIMEOUT || rc == LIBSSH2_ERROR_SOCKET_TIMEOUT)
    code = ftpeTimeout;
  else if (rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_SOCKET_RECV ||
           rc == LIBSSH2_ERROR_SOCKET_DISCONNECT || rc == LIBSSH2_ERROR_CHANNEL_CLOSED ||
           rc == LIBSSH2_ERROR_CHANNEL_EOF_SENT)
    code = ftpeConnectionLost;
  else
    code = ftpeProtocol;
  // After anything but a status from the server, libssh2's state for this
  // session cannot be trusted; the next operation has to connect anew.
  CloseSession();
  return Fail(code, subject + ": " + detail);
}

std::string TSftpTransport::KnownHostsPath(const TSftpConnectOptions& options) const {
  if (!options.KnownHostsFile.empty()) return options.KnownHostsFile;
  return DefaultConfigFolder() + "known_hosts";
}

bool TSftpTransport::Connect(const TSftpConnectOptions& options) {
  Disconnect();
  abort_ = false;
  if (options.Host.empty()) return Fail(ftpeBadArgument, "No server address");
  if (options.Port <= 0 || options.Port > 65535) return Fail(ftpeBadArgument, "Invalid port");
  Debug("Connecting to " + options.Host + ":" + std::to_string(options.Port));
  TNetSocket sock;
  TNetError err;
  if (!sock.Connect(options.Host, uint16_t(options.Port), options.TimeoutMs, err)) {
    // The SFTP log has always said a time-out in these words.
    if (err.code == ftpeTimeout)
      err.text =
          "Connecting to " + options.Host + ":" + std::to_string(options.Port) + " timed out";
    return Fail(err.code, err.text);
  }
  int fd = sock.Release();
  if (fd < 0) return Fail(ftpeAborted, FtpErrorText(ftpeAborted));
  return ConnectSocket(fd, options);
}

bool TSftpTransport::ConnectSocket(int fd, const TSftpConnectOptions& options) {
  if (fd_ != fd) Disconnect();
  fd_ = fd;
  abort_ = false;
  if (!Handshake(options) || !CheckHostKey(options) || !Authenticate(options)) {
    CloseSession();
    return false;
  }
  sftp_ = CallPtr([&] { return libssh2_sftp_init(session_); });
  if (!sftp_) {
    int rc = ptr_error_;
    std::string detail = SessionErrorText(session_);
    CloseSession();
    if (rc == LIBSSH2_ERROR_TIMEOUT) return Fail(ftpeTimeout, "Starting SFTP timed out");
    return Fail(ftpeSftpSubsystem, "The server does not offer SFTP: " + detail);
  }
  Debug("SFTP session started");
  return Ok();
}

bool TSftpTransport::Handshake(const TSftpConnectOptions& options) {
  session_ = libssh2_session_init();
  if (!session_) return Fail(ftpeConnectFailed, "Cannot create an SSH session");
  // Non-blocking, with our own waits: they bound every call by the time-out
  // and watch both directions of the socket.
  libssh2_session_set_blocking(session_, 0);
  timeout_ms_ = options.TimeoutMs > 0 ? options.TimeoutMs : 0;
  int rc = int(Call([&] { return libssh2_session_handshake(session_, fd_); }));
  if (rc != 0) {
    int code = rc == LIBSSH2_ERROR_TIMEOUT ? ftpeTimeout : ftpeConnectFailed;
    return Fail(code, "SSH handshake with " + options.Host + " failed: " +
                          (rc == LIBSSH2_ERROR_TIMEOUT ? std::string("no answer")
                                                       : SessionErrorText(session_)));
  }
  const char* banner = libssh2_session_banner_get(session_);
  banner_ = banner ? banner : "";
  Debug("Server: " + banner_);
  // Only for KeepAlive(): sends at most one message a second, no reply.
  libssh2_keepalive_config(session_, 0, 1);
  return true;
}

bool TSftpTransport::CheckHostKey(const TSftpConnectOptions& options) {
  size_t key_len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(session_, &key_len, &type);
  const char* hash = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!key || !hash) return Fail(ftpeHostKeyUntrusted, "The server sent no usable host key");
  THostKeyKind kind = HostKeyKind(type);
  host_key_.assign(key, key_len);
  host_key_type_ = type;
  host_key_type_name_ = kind.name;
  // OpenSSH shows the fingerprint without padding.
  std::string digest = Base64Encode(std::string_view(reinterpret_cast<const char*>(hash), 32));
  while (!digest.empty() && digest.back() == '=') digest.pop_back();
  host_key_fingerprint_ = "SHA256:" + digest;
  host_key_host_ = options.Host;
  host_key_port_ = options.Port;
  known_hosts_path_ = KnownHostsPath(options);
  Debug("Host key " + host_key_type_name_ + " " + host_key_fingerprint_);

  std::string text;
  std::string err;
  if (access(known_hosts_path_.c_str(), F_OK) == 0 &&
      !ReadFileBytes(known_hosts_path_, text, kMaxKnownHostsSize, &err))
    return Fail(ftpeHostKeyUntrusted, "Cannot read the known hosts file: " + err);
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session_);
  if (!hosts) return Fail(ftpeHostKeyUntrusted, "Cannot check the host key");
  int line_no = 0;
  for (const std::string& line : SplitLines(text)) {
    ++line_no;
    if (!IsEntryLine(line)) continue;
    // Lines libssh2 cannot read (markers, key types it lacks) are left out
    // one by one; they must not hide the lines after them.
    if (libssh2_knownhost_readline(hosts, line.data(), line.size(),
                                   LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
      Debug("Known hosts line " + std::to_string(line_no) + " not understood, left out");
  }
  std::string name = KnownHostName(options.Host, options.Port);
  int rc = libssh2_knownhost_check(
      hosts, name.c_str(), key, key_len,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind.known_mask, nullptr);
  libssh2_knownhost_free(hosts);
  std::string shown = host_key_type_name_ + " key " + host_key_fingerprint_;
  switch (rc) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return true;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return Fail(ftpeHostKeyUntrusted,
                  "The host key of " + name + " has changed; it is now the " + shown +
                      ". Someone may be intercepting the connection; accept the new key only "
                      "if the server's administrator confirms it");
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return Fail(ftpeHostKeyUntrusted, "The host key of " + name + " is not known: " + shown +
                                            ". Accept it if it is the server's key");
    default:
      return Fail(ftpeHostKeyUntrusted, "Cannot check the host key: " + SessionErrorText(session_));
  }
}

bool TSftpTransport::AcceptHostKey(const std::string& fingerprint) {
  if (host_key_.empty()) return Fail(ftpeBadArgument, "No host key has been seen");
  if (!fingerprint.empty() && fingerprint != host_key_fingerprint_)
    return Fail(ftpeHostKeyUntrusted,
                "The host key is " + host_key_fingerprint_ + ", not " + fingerprint);
  // A session only for the known-hosts helpers; it never connects.
  LIBSSH2_SESSION* tool = libssh2_session_init();
  if (!tool) return Fail(ftpeLocalFile, "Cannot store the host key");
  THostKeyKind kind = HostKeyKind(host_key_type_);
  std::string name = KnownHostName(host_key_host_, host_key_port_);
  std::string text, err;
  if (access(known_hosts_path_.c_str(), F_OK) == 0 &&
      !ReadFileBytes(known_hosts_path_, text, kMaxKnownHostsSize, &err)) {
    libssh2_session_free(tool);
    return Fail(ftpeLocalFile, "Cannot read the known hosts file: " + err);
  }
  std::string out;
  for (const std::string& line : SplitLines(text)) {
    if (IsEntryLine(line) && LineHasOtherKey(tool, line, name, host_key_, kind.known_mask)) {
      Debug("Known host key replaced: " + line.substr(0, 60));
      continue;
    }
    out += line + "\n";
  }
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(tool);
  libssh2_knownhost* stored = nullptr;
  char line[8192];
  size_t line_len = 0;
  bool made = hosts &&
              libssh2_knownhost_addc(
                  hosts, name.c_str(), nullptr, host_key_.data(), host_key_.size(), nullptr, 0,
                  LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | kind.known_mask,
                  &stored) == 0 &&
              libssh2_knownhost_writeline(hosts, stored, line, sizeof line, &line_len,
                                          LIBSSH2_KNOWNHOST_FILE_OPENSSH) == 0;
  if (hosts) libssh2_knownhost_free(hosts);
  libssh2_session_free(tool);
  if (!made) return Fail(ftpeLocalFile, "Cannot store the host key");
  out.append(line, line_len);
  if (out.back() != '\n') out += '\n';
  ForceDirectories(ExtractFilePath(known_hosts_path_));
  if (!WriteFileAtomic(known_hosts_path_, out, 0600, &err))
    return Fail(ftpeLocalFile, "Cannot write the known hosts file: " + err);
  Debug("Host key of " + name + " accepted: " + host_key_fingerprint_);
  return Ok();
}

std::string TSftpTransport::CheckKeyFile(const std::string& path, const std::string& passphrase) {
  if (path.empty()) return "No private key file given";
  std::string text, err;
  if (!ReadFileBytes(path, text, kMaxKeyFileSize, &err))
    return "Cannot read the private key file " + path + ": " + err;
  if (text.find("PuTTY-User-Key-File-") != std::string::npos)
    return "PuTTY keys are not supported; convert " + path + " to OpenSSH format";
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) {
    std::string cipher = OpenSshKeyCipher(text);
    if (cipher.empty()) return "The private key file " + path + " is damaged";
    if (cipher != "none" && passphrase.empty())
      return "The private key " + path + " is protected by a pass phrase; none was given";
    return "";
  }
  if (text.find("-----BEGIN ") == std::string::npos ||
      text.find(" PRIVATE KEY-----") == std::string::npos)
    return "The file " + path + " is not a private key";
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return "Cannot read the private key file " + path;
  std::string pass = passphrase;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, &pass);
  BIO_free(bio);
  while (ERR_get_error() != 0) {
  }
  if (key) {
    EVP_PKEY_free(key);
    return "";
  }
  bool encrypted = text.find("ENCRYPTED") != std::string::npos;
  if (encrypted && passphrase.empty())
    return "The private key " + path + " is protected by a pass phrase; none was given";
  if (encrypted) return "The pass phrase of the private key " + path + " is wrong";
  return "The private key file " + path + " is damaged or of an unknown kind";
}

bool TSftpTransport::Authenticate(const TSftpConnectOptions& options) {
  const std::string& user = options.User;
  char* methods =
      CallPtr([&] { return libssh2_userauth_list(session_, user.data(), unsigned(user.size())); });
  if (!methods) {
    if (libssh2_userauth_authenticated(session_)) return true;
    int rc = ptr_error_;
    if (rc == LIBSSH2_ERROR_TIMEOUT) return Fail(ftpeTimeout, "Log-on timed out");
    return Fail(ftpeLoginFailed, "Log-on failed: " + SessionErrorText(session_));
  }
  std::string offered = methods;
  Debug("Log-on methods: " + offered);
  auto has = [&](const char* m) {
    return ("," + offered + ",").find("," + std::string(m) + ",") != std::string::npos;
  };
  int rc;
  if (!options.KeyFile.empty()) {
    std::string problem = CheckKeyFile(options.KeyFile, options.KeyPassphrase);
    if (!problem.empty()) return Fail(ftpeKeyFile, problem);
    if (!has("publickey"))
      return Fail(ftpeLoginFailed, "The server does not accept keys (it offers " + offered + ")");
    rc = int(Call([&] {
      return libssh2_userauth_publickey_fromfile_ex(session_, user.data(), unsigned(user.size()),
                                                    nullptr, options.KeyFile.c_str(),
                                                    options.KeyPassphrase.c_str());
    }));
    if (rc == 0) return true;
    if (rc == LIBSSH2_ERROR_FILE)
      return Fail(ftpeKeyFile, "Cannot use the private key " + options.KeyFile + ": " +
                                   SessionErrorText(session_));
    if (rc == LIBSSH2_ERROR_TIMEOUT) return Fail(ftpeTimeout, "Log-on timed out");
    return Fail(ftpeLoginFailed, "The server refused the key " + options.KeyFile + " for " + user);
  }
  if (has("password")) {
    rc = int(Call([&] {
      return libssh2_userauth_password_ex(session_, user.data(), unsigned(user.size()),
                                          options.Password.data(),
                                          unsigned(options.Password.size()), nullptr);
    }));
  } else if (has("keyboard-interactive")) {
    TKbdContext ctx{&options.Password};
    void** abstract = libssh2_session_abstract(session_);
    void* saved = *abstract;
    *abstract = &ctx;
    rc = int(Call([&] {
      return libssh2_userauth_keyboard_interactive_ex(session_, user.data(), unsigned(user.size()),
                                                      KeyboardInteractive);
    }));
    *abstract = saved;
  } else {
    return Fail(ftpeLoginFailed,
                "The server does not accept passwords (it offers " + offered + ")");
  }
  if (rc == 0) return true;
  if (rc == LIBSSH2_ERROR_TIMEOUT) return Fail(ftpeTimeout, "Log-on timed out");
  if (rc == LIBSSH2_ERROR_PASSWORD_EXPIRED)
    return Fail(ftpeLoginFailed, "The password of " + user + " has expired");
  return Fail(ftpeLoginFailed, "The server refused the user name or password for " + user);
}

void TSftpTransport::FillStat(const LIBSSH2_SFTP_ATTRIBUTES& a, TSftpStat& out) const {
  out = TSftpStat{};
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) {
    out.HasSize = true;
    out.Size = a.filesize > uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : int64_t(a.filesize);
  }
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
    out.HasTimes = true;
    out.Modified = UnixToDateTime(int64_t(a.mtime));
    out.Accessed = UnixToDateTime(int64_t(a.atime));
  }
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    out.HasPermissions = true;
    out.Permissions = int(a.permissions);
  }
  if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
    out.HasOwner = true;
    out.Uid = int(a.uid);
    out.Gid = int(a.gid);
  }
}

bool TSftpTransport::RealPath(const std::string& path, std::string& out) {
  if (!Require()) return false;
  std::vector<char> buf(kMaxNameLength + 1);
  int n = int(Call([&] {
    return libssh2_sftp_symlink_ex(sftp_, path.data(), unsigned(path.size()), buf.data(),
                                   unsigned(buf.size()), LIBSSH2_SFTP_REALPATH);
  }));
  if (n < 0) return FailCall(n, "Cannot resolve", path);
  out.assign(buf.data(), size_t(n));
  return Ok();
}

bool TSftpTransport::Stat(const std::string& path, TSftpStat& out) {
  if (!Require()) return false;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  int rc = int(Call([&] {
    return libssh2_sftp_stat_ex(sftp_, path.data(), unsigned(path.size()), LIBSSH2_SFTP_STAT, &a);
  }));
  if (rc != 0) return FailCall(rc, "Cannot read the attributes of", path);
  FillStat(a, out);
  return Ok();
}

bool TSftpTransport::SetAttributes(const std::string& path, const TSftpSetAttributes& attrs) {
  if (!Require()) return false;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  if (attrs.SetSize) {
    if (attrs.Size < 0) return Fail(ftpeBadArgument, "Negative size");
    a.flags |= LIBSSH2_SFTP_ATTR_SIZE;
    a.filesize = uint64_t(attrs.Size);
  }
  if (attrs.SetTimes) {
    // SFTP version 3 carries times as unsigned 32-bit seconds since 1970.
    int64_t m = DateTimeToUnix(attrs.Modified), ac = DateTimeToUnix(attrs.Accessed);
    if (m < 0 || ac < 0 || m > int64_t(UINT32_MAX) || ac > int64_t(UINT32_MAX))
      return Fail(ftpeBadArgument, "The time cannot be set over SFTP: " + path);
    a.flags |= LIBSSH2_SFTP_ATTR_ACMODTIME;
    a.mtime = static_cast<unsigned long>(m);
    a.atime = static_cast<unsigned long>(ac);
  }
  if (attrs.SetPermissions) {
    a.flags |= LIBSSH2_SFTP_ATTR_PERMISSIONS;
    a.permissions = static_cast<unsigned long>(attrs.Permissions & 07777);
  }
  if (attrs.SetOwner) {
    a.flags |= LIBSSH2_SFTP_ATTR_UIDGID;
    a.uid = static_cast<unsigned long>(attrs.Uid);
    a.gid = static_cast<unsigned long>(attrs.Gid);
  }
  int rc = int(Call([&] {
    return libssh2_sftp_stat_ex(sftp_, path.data(), unsigned(path.size()), LIBSSH2_SFTP_SETSTAT,
                                &a);
  }));
  if (rc != 0) return FailCall(rc, "Cannot set the attributes of", path);
  return Ok();
}

bool TSftpTransport::SetModified(const std::string& path, TDateTime modified_utc) {
  TSftpSetAttributes attrs;
  attrs.SetTimes = true;
  attrs.Modified = attrs.Accessed = modified_utc;
  return SetAttributes(path, attrs);
}

bool TSftpTransport::MakeDir(const std::string& path, int mode) {
  if (!Require()) return false;
  int rc = int(
      Call([&] { return libssh2_sftp_mkdir_ex(sftp_, path.data(), unsigned(path.size()), mode); }));
  if (rc == 0) return Ok();
  FailCall(rc, "Cannot make the folder", path);
  if (last_error_ == ftpeSftpFailure && sftp_) {
    // Version 3 servers answer a plain failure when the folder exists.
    LIBSSH2_SFTP_ATTRIBUTES a{};
    if (Call([&] {
          return libssh2_sftp_stat_ex(sftp_, path.data(), unsigned(path.size()), LIBSSH2_SFTP_LSTAT,
                                      &a);
        }) == 0)
      return Fail(ftpeAlreadyExists, "Cannot make the folder " + path + ": already exists");
  }
  return false;
}

bool TSftpTransport::RemoveDir(const std::string& path) {
  if (!Require()) return false;
  int rc =
      int(Call([&] { return libssh2_sftp_rmdir_ex(sftp_, path.data(), unsigned(path.size())); }));
  if (rc != 0) return FailCall(rc, "Cannot remove the folder", path);
  return Ok();
}

bool TSftpTransport::DeleteFile(const std::string& path) {
  if (!Require()) return false;
  int rc =
      int(Call([&] { return libssh2_sftp_unlink_ex(sftp_, path.data(), unsigned(path.size())); }));
  if (rc != 0) return FailCall(rc, "Cannot delete", path);
  return Ok();
}

bool TSftpTransport::Rename(const std::string& old_path, const std::string& new_path) {
  if (!Require()) return false;
  int rc = int(Call([&] {
    return libssh2_sftp_rename_ex(
        sftp_, old_path.data(), unsigned(old_path.size()), new_path.data(),
        unsigned(new_path.size()),
        LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
  }));
  if (rc != 0) return FailCall(rc, "Cannot rename " + old_path + " to", new_path);
  return Ok();
}

bool TSftpTransport::KeepAlive() {
  if (!Require()) return false;
  int next = 0;
  int rc = int(Call([&] { return libssh2_keepalive_send(session_, &next); }));
  if (rc != 0) return FailCall(rc, "Keep-alive", "");
  return Ok();
}

namespace {

// Closes an SFTP handle on every way out while the session still lives; a
// closed session has freed it already.
template <class Closer>
class THandleGuard {
 public:
  THandleGuard(LIBSSH2_SFTP* const& sftp, LIBSSH2_SFTP_HANDLE* h, Closer close)
      : sftp_(sftp), h_(h), close_(close) {}
  ~THandleGuard() { Close(); }
  // Closes now and reports the server's answer (a write can fail at close).
  int Close() {
    int rc = h_ && sftp_ ? close_(h_) : 0;
    h_ = nullptr;
    return rc;
  }
  LIBSSH2_SFTP_HANDLE* Release() {
    LIBSSH2_SFTP_HANDLE* h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  LIBSSH2_SFTP* const& sftp_;
  LIBSSH2_SFTP_HANDLE* h_;
  Closer close_;
};

class TFdGuard {
 public:
  explicit TFdGuard(int fd) : fd_(fd) {}
  ~TFdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::function<int(LIBSSH2_SFTP_HANDLE*)> TSftpTransport::HandleCloser() {
  return [this](LIBSSH2_SFTP_HANDLE* h) {
    int rc = int(Call([&] { return libssh2_sftp_close_handle(h); }));
    if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) CloseSession();
    return rc;
  };
}

bool TSftpTransport::List(const std::string& path, std::vector<TFtpDirItem>& items,
                          int64_t max_entries) {
  items.clear();
  if (!Require()) return false;
  if (path.empty()) return Fail(ftpeBadArgument, "Empty path");
  abort_ = false;
  LIBSSH2_SFTP_HANDLE* h = CallPtr([&] {
    return libssh2_sftp_open_ex(sftp_, path.data(), unsigned(path.size()), 0, 0,
                                LIBSSH2_SFTP_OPENDIR);
  });
  if (!h) return FailCall(ptr_error_, "Cannot list", path);
  THandleGuard guard(sftp_, h, HandleCloser());
  std::vector<char> name(kMaxNameLength + 1);
  std::string folder = path.back() == '/' ? path : path + "/";
  for (;;) {
    if (abort_) {
      items.clear();
      return Fail(ftpeAborted, "");
    }
    LIBSSH2_SFTP_ATTRIBUTES a{};
    int n = int(
        Call([&] { return libssh2_sftp_readdir_ex(h, name.data(), name.size(), nullptr, 0, &a); }));
    if (n == 0) break;
    if (n < 0) {
      items.clear();
      if (n == LIBSSH2_ERROR_BUFFER_TOO_SMALL)
        return Fail(ftpeReplyTooLong, "The listing of " + path + " holds a name longer than " +
                                          std::to_string(kMaxNameLength) + " bytes");
      return FailCall(n, "Cannot list", path);
    }
    std::string_view entry(name.data(), size_t(n));
    if (!IsSafeEntryName(entry)) {
      if (entry != "." && entry != "..")
        Debug("Listing entry left out, its name is not a plain name: " + std::string(entry));
      continue;
    }
    if (max_entries >= 0 && int64_t(items.size()) >= max_entries) {
      items.clear();
      return Fail(ftpeTooManyEntries, "The listing of " + path + " holds more than " +
                                          std::to_string(max_entries) + " entries");
    }
    TSftpStat st;
    FillStat(a, st);
    TFtpDirItem item;
    item.Name = item.RawName = std::string(entry);
    if (st.IsLink()) {
      // A link to a file reads as that file, so it is listed with the
      // file's size and time; other links stay links and are not followed
      // (a link to a folder above would make the listing endless). A broken
      // link answers the stat with the server's "no such file".
      LIBSSH2_SFTP_ATTRIBUTES t{};
      std::string full = folder + item.Name;
      int rc = int(Call([&] {
        return libssh2_sftp_stat_ex(sftp_, full.data(), unsigned(full.size()), LIBSSH2_SFTP_STAT,
                                    &t);
      }));
      if (rc == 0) {
        TSftpStat target;
        FillStat(t, target);
        if (target.IsRegular()) st = target;
        item.LinkToFolder = target.IsDir();
      } else if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        items.clear();
        return FailCall(rc, "Cannot list", path);
      }
    }
    item.Size = st.HasSize ? st.Size : 0;
    item.Modified = st.HasTimes ? st.Modified : 0;
    item.Permissions = st.HasPermissions ? PermissionText(unsigned(st.Permissions)) : "";
    if (st.IsDir())
      item.Type = fitFolder;
    else if (st.IsLink())
      item.Type = fitLink;
    else if (st.IsRegular() || !st.HasPermissions)
      item.Type = fitFile;
    else
      item.Type = fitSkipped;  // devices, pipes, sockets: reading one could hang
    items.push_back(std::move(item));
  }
  // The listing is complete once the end was read, and a failed close
  // changes nothing of it: the answer is collected by a later call instead
  // of costing this one a round trip.
  LIBSSH2_SFTP_HANDLE* done = guard.Release();
  int rc = libssh2_sftp_close_handle(done);
  if (rc == LIBSSH2_ERROR_EAGAIN) {
    closing_.push_back(done);
    if (closing_.size() > kMaxPendingCloses) FinishCloses(true);
  } else if (rc != 0) {
    Debug("Closing the listing of " + path + " failed");
    if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL) CloseSession();
  }
  return Ok();
}

void TSftpTransport::Progress(int64_t pos, int64_t total, bool force) {
  if (OnProgress && ProgressDue(last_progress_ms_, force)) OnProgress(pos, total);
}

bool TSftpTransport::Download(const std::string& remote, const std::string& local, int64_t offset,
                              int64_t expected) {
  if (!Require()) return false;
  if (remote.empty() || local.empty()) return Fail(ftpeBadArgument, "Empty path");
  abort_ = false;
  if (offset < 0) offset = 0;
  LIBSSH2_SFTP_HANDLE* h = CallPtr([&] {
    return libssh2_sftp_open_ex(sftp_, remote.data(), unsigned(remote.size()), LIBSSH2_FXF_READ, 0,
                                LIBSSH2_SFTP_OPENFILE);
  });
  if (!h) return FailCall(ptr_error_, "Cannot open", remote);
  THandleGuard guard(sftp_, h, HandleCloser());
  int64_t total = -1;
  LIBSSH2_SFTP_ATTRIBUTES a{};
  int rc = int(Call([&] { return libssh2_sftp_fstat_ex(h, &a, 0); }));
  if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) return FailCall(rc, "Cannot open", remote);
  if (rc == 0 && (a.flags & LIBSSH2_SFTP_ATTR_SIZE)) total = int64_t(a.filesize);
  if (total < 0) total = expected;
  const int64_t cut_off = total < 0 ? -1 : DownloadCutOff(total);
  if (total >= 0 && offset > total)
    return Fail(ftpeBadArgument,
                "Cannot resume " + remote + ": the local part is larger than " + "the remote file");

  int fd = OpenDownloadFile(LocalRoot, local, offset != 0);
  if (fd < 0) return Fail(ftpeLocalFile, "Cannot write " + local + ": " + std::strerror(errno));
  TFdGuard fd_guard(fd);
  if (offset > 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < offset)
      return Fail(ftpeLocalFile, "Cannot resume: " + local + " is shorter than the offset");
    if (ftruncate(fd, offset) != 0 || lseek(fd, offset, SEEK_SET) != offset)
      return Fail(ftpeLocalFile, "Cannot resume " + local + ": " + std::strerror(errno));
    libssh2_sftp_seek64(h, uint64_t(offset));
  }

  // Past a known end only the closing end-of-file is expected, and libssh2
  // asks for four buffers ahead.
  const size_t block =
      total < 0
          ? kReadBlock
          : size_t(std::clamp<int64_t>(total - offset + 1, kMinReadBlock, int64_t(kReadBlock)));
  auto buf = std::make_unique_for_overwrite<char[]>(block);
  int64_t pos = offset;
  int64_t start = SteadyNowMs();
  Progress(pos, total, true);
  for (;;) {
    if (abort_) return Fail(ftpeAborted, "");
    ssize_t n = Call([&] { return libssh2_sftp_read(h, buf.get(), block); });
    if (n < 0) return FailCall(int(n), "Cannot read", remote);
    if (n == 0) break;
    if (cut_off >= 0 && pos + n > cut_off)
      return Fail(ftpeOverlongTransfer, CutOffText(pos + n, total) + ": " + remote);
    const char* p = buf.get();
    size_t left = size_t(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(ftpeLocalFile, "Cannot write " + local + ": " + std::strerror(errno));
      p += w;
      left -= size_t(w);
    }
    pos += n;
    Progress(pos, total, false);
    PaceTransfer(pos - offset, start, MaxTransferRate, abort_);
  }
  if (::close(fd_guard.Release()) != 0)
    return Fail(ftpeLocalFile, "Cannot write " + local + ": " + std::strerror(errno));
  guard.Close();
  Progress(pos, total, true);
  std::string text;
  if (int code = CheckDownloadSize(pos, total, text)) return Fail(code, text + ": " + remote);
  return Ok();
}

bool TSftpTransport::Upload(const std::string& local, const std::string& remote, int64_t offset) {
  if (!Require()) return false;
  if (remote.empty() || local.empty()) return Fail(ftpeBadArgument, "Empty path");
  abort_ = false;
  if (offset < 0) offset = 0;
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ftpeLocalFile, "Cannot read " + local + ": " + std::strerror(errno));
  TFdGuard fd_guard(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(ftpeLocalFile, "Cannot read " + local + ": not a file");
  int64_t total = st.st_size;
  int64_t unread = total - offset;  // the file may grow while it is sent
  if (offset > total)
    return Fail(ftpeBadArgument,
                "Cannot resume " + local + ": the remote part is larger than " + "the local file");
  if (offset > 0 && lseek(fd, offset, SEEK_SET) != offset)
    return Fail(ftpeLocalFile, "Cannot read " + local + ": " + std::strerror(errno));
  unsigned long flags =
      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | (offset == 0 ? LIBSSH2_FXF_TRUNC : 0);
  LIBSSH2_SFTP_HANDLE* h = CallPtr([&] {
    return libssh2_sftp_open_ex(sftp_, remote.data(), unsigned(remote.size()), flags, 0644,
                                LIBSSH2_SFTP_OPENFILE);
  });
  if (!h) return FailCall(ptr_error_, "Cannot create", remote);
  THandleGuard guard(sftp_, h, HandleCloser());
  if (offset > 0) libssh2_sftp_seek64(h, uint64_t(offset));
  int rc = 0;

  // [begin, end) of `buf` is the data read but not yet acknowledged by the
  // server, and libssh2 has made packets of [begin, sent). It has to be
  // handed those same bytes again on every call; it sends what is new and
  // returns what the server acknowledged, so the window only moves on by
  // that. At most kWriteWindow bytes are in flight.
  const size_t capacity = size_t(std::clamp<int64_t>(unread, 1, int64_t(kWriteBuffer)));
  auto buf = std::make_unique_for_overwrite<char[]>(capacity);
  size_t begin = 0, end = 0, sent = 0;
  bool eof = false;
  int64_t pos = offset;
  int64_t start = SteadyNowMs();
  int idle_calls = 0;
  Progress(pos, total, true);
  for (;;) {
    if (abort_) {
      // Packets already made must reach the server whole before the handle
      // is closed, or the SFTP stream breaks; handing libssh2 exactly those
      // bytes makes no new ones.
      while (begin < sent && sftp_) {
        ssize_t w = Call([&] { return libssh2_sftp_write(h, buf.get() + begin, sent - begin); });
        if (w < 0) return FailCall(int(w), "Cannot write", remote);
        begin += size_t(w);
      }
      return Fail(ftpeAborted, "");
    }
    if (!eof && end - begin < kWriteWindow) {
      if (end == capacity) {
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin;
        sent -= begin;
        begin = 0;
      }
      ssize_t n = unread <= 0 ? 0
                              : ::read(fd, buf.get() + end,
                                       size_t(std::min<int64_t>(int64_t(capacity - end), unread)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ftpeLocalFile, "Cannot read " + local + ": " + std::strerror(errno));
      if (n == 0) {
        eof = true;
      } else {
        end += size_t(n);
        unread -= n;
      }
      continue;
    }
    if (begin == end) break;  // eof and everything acknowledged
    size_t count = std::min(end - begin, kWriteWindow);
    sent = std::max(sent, begin + count);
    ssize_t w = Call([&] { return libssh2_sftp_write(h, buf.get() + begin, count); });
    if (w < 0) return FailCall(int(w), "Cannot write", remote);
    if (w == 0) {
      if (++idle_calls > 1000) return Fail(ftpeProtocol, "The server takes no data: " + remote);
      continue;
    }
    idle_calls = 0;
    begin += size_t(w);
    pos += w;
    Progress(pos, total, false);
    PaceTransfer(pos - offset, start, MaxTransferRate, abort_);
  }
  rc = guard.Close();
  if (rc != 0) return FailCall(rc, "Cannot finish", remote);
  Progress(pos, total, true);
  return Ok();
}

}  // namespace tw
