#pragma once
// One SFTP connection on libssh2: the net layer's TCP connect, SSH handshake,
// host key check against a known-hosts file, log-on by password or private
// key, and the file operations the FTP component needs. Like the component,
// every operation returns a Boolean and leaves LastError() (0 on success,
// see net/sftp_errors.h) and LastErrorText().
//
// The transport is used by one thread at a time; only Abort() may be called
// from another thread while an operation runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/ftp_list_parser.h"
#include "net/sftp_errors.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_SFTP LIBSSH2_SFTP;
typedef struct _LIBSSH2_SFTP_ATTRIBUTES LIBSSH2_SFTP_ATTRIBUTES;
typedef struct _LIBSSH2_SFTP_HANDLE LIBSSH2_SFTP_HANDLE;

namespace tw {

struct TSftpConnectOptions {
  std::string Host;
  int Port = 22;
  std::string User;
  // Password log-on unless KeyFile is set. Servers that offer only
  // keyboard-interactive log-on get the password as the answer to every
  // prompt.
  std::string Password;
  std::string KeyFile;  // private key, PEM or OpenSSH format
  std::string KeyPassphrase;
  int TimeoutMs = 30000;  // TCP connect and every wait for the server; 0 none
  // OpenSSH known_hosts format; empty: "known_hosts" in the configuration
  // folder.
  std::string KnownHostsFile;
};

// What stat tells of a remote entry; a Has* flag is false when the server
// did not send that value.
struct TSftpStat {
  bool HasSize = false, HasTimes = false, HasPermissions = false, HasOwner = false;
  int64_t Size = 0;
  TDateTime Modified = 0, Accessed = 0;  // UTC
  int Permissions = 0;                   // mode bits including the file type
  int Uid = 0, Gid = 0;
  bool IsDir() const;
  bool IsLink() const;
  bool IsRegular() const;
};

// Values for SetAttributes; only those flagged are sent.
struct TSftpSetAttributes {
  bool SetSize = false, SetTimes = false, SetPermissions = false, SetOwner = false;
  int64_t Size = 0;
  TDateTime Modified = 0, Accessed = 0;  // UTC; both go together in SFTP
  int Permissions = 0;                   // 07777 bits
  int Uid = 0, Gid = 0;
};

class TSftpTransport {
 public:
  TSftpTransport();
  ~TSftpTransport();
  TSftpTransport(const TSftpTransport&) = delete;
  TSftpTransport& operator=(const TSftpTransport&) = delete;

  // Downloads write below this local folder without passing a link ("":
  // anywhere).
  std::string LocalRoot;

  bool Connect(const TSftpConnectOptions& options);
  // The same on a socket that is already connected (for example through a
  // proxy); the transport owns it from here on, also on failure.
  bool ConnectSocket(int fd, const TSftpConnectOptions& options);
  void Disconnect();
  bool Connected() const { return sftp_ != nullptr; }
  // Thread-safe: the running transfer stops at its next block with
  // ftpeAborted; the connection stays usable.
  void Abort() { abort_ = true; }

  // Host key of the last Connect, "SHA256:" + unpadded Base64 as OpenSSH
  // prints it; empty before the handshake.
  const std::string& HostKeyFingerprint() const { return host_key_fingerprint_; }
  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  const std::string& HostKeyType() const { return host_key_type_name_; }
  // Stores the host key the last Connect saw in the known-hosts file, in
  // place of a different key recorded for the same host and port. With a
  // non-empty `fingerprint`, only when it is that key's: the user accepts
  // exactly the key that was shown. False (with LastError) otherwise.
  bool AcceptHostKey(const std::string& fingerprint = "");

  // Checks before log-on that a private key file can be used: readable, of a
  // known format, and for PEM keys that the pass phrase opens it. A wrong
  // pass phrase of an OpenSSH-format key shows at log-on (its key derivation
  // is not in OpenSSL). Empty on success, else the reason.
  static std::string CheckKeyFile(const std::string& path, const std::string& passphrase);

  // Absolute form of `path` ("." gives the current folder).
  bool RealPath(const std::string& path, std::string& out);
  // Entries of a folder without "." and "..", and without names a server
  // must not send ("/" or NUL inside): those never reach the caller. More
  // than `max_entries` (-1: no limit) fails with ftpeTooManyEntries and
  // reads no further.
  bool List(const std::string& path, std::vector<TFtpDirItem>& items, int64_t max_entries = -1);
  bool Stat(const std::string& path, TSftpStat& out);
  bool SetAttributes(const std::string& path, const TSftpSetAttributes& attrs);
  bool SetModified(const std::string& path, TDateTime modified_utc);
  bool MakeDir(const std::string& path, int mode = 0755);
  bool RemoveDir(const std::string& path);
  bool DeleteFile(const std::string& path);
  bool Rename(const std::string& old_path, const std::string& new_path);
  // Copies a remote file into `local`. With offset > 0 the local file keeps
  // its first `offset` bytes and the rest comes from that offset on (resume);
  // with 0 it is replaced. The copy must end at the file's size as the open
  // handle states it, else at `expected` (-1: unknown): short of it fails
  // with ftpeShortTransfer, past it with ftpeOverlongTransfer, and reading
  // stops soon after the size is passed.
  bool Download(const std::string& remote, const std::string& local, int64_t offset = 0,
                int64_t expected = -1);
  // Copies `local` to `remote`. With offset > 0 the remote file keeps its
  // first `offset` bytes and the local file is sent from that offset on.
  // Only the bytes the file had when it was opened are sent.
  bool Upload(const std::string& local, const std::string& remote, int64_t offset = 0);
  // Sends an SSH keep-alive message; for an idle connection.
  bool KeepAlive();

  int LastError() const { return last_error_; }
  const std::string& LastErrorText() const { return last_text_; }
  const std::string& ServerBanner() const { return banner_; }

  // Bytes per second for transfers; 0 none.
  int64_t MaxTransferRate = 0;
  // Position and total of the running transfer; the total is -1 when the
  // server did not tell the size.
  std::function<void(int64_t position, int64_t total)> OnProgress;
  // Diagnostic lines (connection steps, entries left out); never secrets.
  std::function<void(const std::string& line)> OnDebug;

  // Limits on what a server may send.
  static constexpr size_t kMaxNameLength = 4096;

 private:
  bool Fail(int code, const std::string& text);
  bool Ok();
  // Outcome of a failed libssh2 call: the SFTP status when the server sent
  // one, else the session's error; a broken session is closed.
  bool FailCall(int rc, const std::string& what, const std::string& path);
  bool Require();
  bool Handshake(const TSftpConnectOptions& options);
  bool CheckHostKey(const TSftpConnectOptions& options);
  bool Authenticate(const TSftpConnectOptions& options);
  void Debug(const std::string& line) const;
  void FillStat(const LIBSSH2_SFTP_ATTRIBUTES& a, TSftpStat& out) const;
  void Progress(int64_t pos, int64_t total, bool force);
  std::string KnownHostsPath(const TSftpConnectOptions& options) const;
  void CloseSession();
  // Runs a libssh2 call until it no longer asks to be repeated, waiting on
  // the socket in between; LIBSSH2_ERROR_TIMEOUT after the time-out.
  template <class F>
  long Call(F&& f);
  // The same for calls that return a pointer; the error is in ptr_error_.
  template <class F>
  auto CallPtr(F&& f) -> decltype(f());
  bool WaitSocket(int64_t deadline_ms);
  // Reads the answers to listing handles closed earlier; with `wait` until
  // all are in, else only those already received.
  void FinishCloses(bool wait);
  std::function<int(LIBSSH2_SFTP_HANDLE*)> HandleCloser();

  int fd_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_SFTP* sftp_ = nullptr;
  // Listing handles whose close went out without waiting for the answer.
  std::vector<LIBSSH2_SFTP_HANDLE*> closing_;
  std::atomic<bool> abort_{false};
  int last_error_ = 0;
  std::string last_text_;
  std::string banner_;

  // The host key the last handshake saw, for AcceptHostKey.
  std::string host_key_;  // raw blob
  int host_key_type_ = 0;
  std::string host_key_fingerprint_;
  std::string host_key_type_name_;
  std::string host_key_host_;
  int host_key_port_ = 22;
  std::string known_hosts_path_;
  int64_t last_progress_ms_ = 0;
  int timeout_ms_ = 30000;
  int ptr_error_ = 0;
};

}  // namespace tw
