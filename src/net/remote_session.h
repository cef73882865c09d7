#pragma once
// The seam between the FTP component and a protocol. The component keeps the
// owner's contract (properties, operations, events, results, keep-alive); a
// session speaks one protocol to one server. A session learns what it needs
// of the component through TSessionHost, never by reaching into it, so a
// protocol can be read, and replaced, on its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/ftp_list_parser.h"
#include "net/net_socket.h"
#include "net/transfer_checks.h"

namespace tw {

enum TFtpProtocol : int {
  fpFTP = 0,
  fpSFTP = 1,
  fpFTPSPlainData = 2,
  fpFTPSProtectedData = 3,
  fpFTPSImplicit = 4,
};

// What the owner wants for names on FTP: as the server offers (auto), UTF-8
// whatever the server says (force), or never UTF-8 (off).
enum TFtpUtf8Mode : int { fumAuto = 0, fumForce = 1, fumOff = 2 };

// Checksum kinds of RemoteCRC and LocalCRC.
enum TFtpChecksumType : int { fctCRC32 = 0, fctMD5 = 1, fctSHA1 = 2 };

// Values of SetAttributes; the flags say which ones are set.
struct TFtpAttributes {
  bool HasSize = false, HasModified = false, HasAccessed = false, HasPermissions = false,
       HasUid = false, HasGid = false;
  int64_t Size = 0;
  TDateTime Modified = 0, Accessed = 0;  // UTC
  int Permissions = 0;                   // octal mode bits, e.g. 0644
  int Uid = 0, Gid = 0;
};

// What GetDate tells of a remote entry.
struct TRemoteStat {
  bool HasSize = false;
  int64_t Size = 0;
  TDateTime Modified = 0, Accessed = 0;  // UTC
  int Permissions = 0;                   // 07777 bits
  int Uid = 0, Gid = 0;
};

// The owner's properties as the running operation sees them; the owner
// must not change them while it runs, so a copy is as good as the original.
struct TSessionSettings {
  std::string Hostname;
  int Port = 21;
  std::string Login, Password;
  int ProxyType = 0;
  std::string ProxyHostname;
  int ProxyPort = 0;
  std::string ProxyLogin, ProxyPassword;
  int TimeoutMs = 0;  // 0 waits without limit
  int64_t MaxTransferRate = 0;
  bool Resume = false;
  std::string LocalRoot;
  int64_t MaxListEntries = -1;
  int Authentication = 0;
  std::string PrivateKeyFile, PrivateKeyPassword;
  std::string TrustFolder;
  // FTP and FTPS alone.
  int Protocol = 0;  // a TFtpProtocol
  bool Passive = true;
  int MinDataPort = 0, MaxDataPort = 0;
  int TransferMode = 0;  // 0 binary, 1 ASCII
  std::string ListParams;
  std::string ClientName;
  bool Utf8Encoding = false;
  int Utf8Mode = 0;  // a TFtpUtf8Mode
  // The owner's current remote folder: what a connection reports as its
  // home when the server names none.
  std::string RemotePath;
};

// What the reliability tests' injection does to the next FTP listing: it
// comes back empty with a success reply, or ends in the middle.
enum TListFault { lfNone, lfLie, lfCut };

// Services of the component that a session may use.
class TSessionHost {
 public:
  virtual ~TSessionHost() = default;
  virtual TSessionSettings Settings() const = 0;
  virtual void Debug(const std::string& line) = 0;
  // The running transfer's position, posted to the owner as it is.
  virtual void Progress(int64_t position, int64_t total) = 0;
  virtual void SetTransferRate(double bytes_per_second) = 0;
  // A socket that Abort must interrupt while the session waits on it; null
  // when the wait is over.
  virtual void WatchSocket(TNetSocket* socket) = 0;
  // The connection closed under a running operation; `text` says why.
  virtual void ConnectionClosed(const std::string& text) = 0;
  // A connection attempt passed its checks and now begins.
  virtual void ConnectStarting() = 0;

  // Services of FTP alone; a host without them serves a session that needs
  // none of them.
  //
  // The control connection dropped, the log-on included: logged, told to
  // an owner that was (being) connected, and recorded as the outcome.
  virtual void ConnectionLost(int code, const std::string& text) {
    (void)code;
    ConnectionClosed(text);
  }
  // Set by Abort until the next operation begins.
  virtual const std::atomic<bool>& AbortRequested() const {
    static const std::atomic<bool> never{false};
    return never;
  }
  // Whether an operation of the owner runs now (Abort then cuts a wait for
  // a reply short).
  virtual bool InOperation() const { return false; }
  // The raw dialogue: a command may be rewritten (emptied: not sent) before
  // it goes out, a reply is shown before it is read, and each exchange is
  // reported with its reply.
  virtual void PreTranslateCommand(std::string& command) { (void)command; }
  virtual void PreTranslateReply(std::string& reply) { (void)reply; }
  virtual void CommandReply(const std::string& command, int code, const std::string& text) {
    (void)command, (void)code, (void)text;
  }
  // Every line of a listing as the server sent it (as UTF-8).
  virtual void ListLine(const std::string& line) { (void)line; }
  // Lines the owner gave as if the server had sent them, since the last call.
  virtual std::string TakeInjectedReplies() { return std::string(); }
  // The injected fault of the listing that runs now.
  virtual TListFault ListFault() const { return lfNone; }
  // What a connection learnt of its server: the features it announced,
  // the fingerprint of its certificate, whether names travel as UTF-8.
  virtual void FeaturesSeen(const std::set<std::string>& features) { (void)features; }
  virtual void CertificateSeen(const std::string& fingerprint) { (void)fingerprint; }
  virtual void Utf8Chosen(bool utf8) { (void)utf8; }
};

// One connection to a server in one protocol. Each operation returns true
// on success, else false with the code and text in `err`.
class TRemoteSession {
 public:
  virtual ~TRemoteSession() = default;
  virtual bool Connected() const = 0;
  // `home` receives the folder the server starts in.
  virtual bool Connect(std::string& home, TNetError& err) = 0;
  virtual void Disconnect() = 0;
  // Disconnect as the owner asks for it: `wait_for_reply` waits (briefly)
  // for the server to confirm the log-off where the protocol has one.
  virtual void LogOff(bool wait_for_reply) {
    (void)wait_for_reply;
    Disconnect();
  }
  // Thread-safe: the running operation stops soon with ftpeAborted.
  virtual void Abort() = 0;
  virtual void KeepAlive() = 0;
  virtual bool List(const std::string& path, std::vector<TFtpDirItem>& items, TNetError& err) = 0;
  virtual bool Get(const std::string& local, const std::string& remote, int64_t expected,
                   TNetError& err) = 0;
  // `may_resume`: the owner's view of whether what the server holds may be
  // continued. `stamped` says whether `before` holds the local file as the
  // upload found it, which the owner checks against the file afterwards.
  virtual bool Put(const std::string& local, const std::string& remote, bool may_resume,
                   TSourceStamp& before, bool& stamped, TNetError& err) = 0;
  virtual bool MakeDir(const std::string& path, TNetError& err) = 0;
  virtual bool RemoveDir(const std::string& path, TNetError& err) = 0;
  virtual bool DeleteFile(const std::string& path, TNetError& err) = 0;
  virtual bool Rename(const std::string& old_path, const std::string& new_path, TNetError& err) = 0;
  virtual bool CheckDir(const std::string& path, TNetError& err) = 0;
  virtual bool GetDate(const std::string& path, TRemoteStat& out, TNetError& err) = 0;
  // `modified_set`: the modification time the file now has as far as the
  // server's answer tells it, 0 when it does not (an upload can then be
  // recorded without asking for the time again).
  virtual bool SetAttributes(const std::string& path, const TFtpAttributes& attrs,
                             TDateTime& modified_set, TNetError& err) = 0;
  // The server's checksum of a file, as text.
  virtual bool RemoteChecksum(int type, const std::string& path, std::string& out,
                              TNetError& err) = 0;
};

// Builds the session of a connection in place of the one the protocol
// names. Tests install one (a server held in memory) so that a whole run
// can go without a real server; an empty factory restores the protocols.
// Process-wide: install it before the components that should use it exist.
using TSessionFactory = std::function<std::unique_ptr<TRemoteSession>(TSessionHost& host)>;
void SetSessionFactory(TSessionFactory factory);
// The installed factory, or an empty one.
TSessionFactory CurrentSessionFactory();

}  // namespace tw
