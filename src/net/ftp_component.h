#pragma once
// The FTP component: one connection to an FTP, FTPS or SFTP server, with
// the properties, operations and events that TFTPClient relies on.
//
// Blocking mode: an operation returns when it has finished; LastError() is
// its outcome. Non-blocking mode: an operation returns at once and runs on
// the component's own thread; its outcome arrives as OnConnected (for
// Connect) or OnDone, posted to the event loop of the thread that created
// the component. OnProgress64, OnAttributes and OnDisconnected are posted
// the same way. OnFTPReply, OnPreTranslateCommand, OnPreTranslateReply and
// OnListItems run on the thread that does the work, because the command
// rewrite has to happen before the command is sent. The owner must not change
// properties while an operation runs; Abort may be called from any thread.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/ftp_list_parser.h"
#include "net/ftp_names.h"
#include "net/ftp_reply.h"
#include "net/ftps_tls_context.h"
#include "net/net_errors.h"
#include "net/net_proxy.h"
#include "net/net_socket.h"
#include "net/remote_session.h"
#include "net/sftp_transport.h"
#include "net/transfer_checks.h"
#include "net/transfer_pace.h"

namespace tw {

class TEventLoop;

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

enum TFtpState : int { fsDisconnected = 0, fsConnecting = 2, fsConnected = 4 };

// Checksum kinds of RemoteCRC and LocalCRC.
enum TFtpChecksumType : int { fctCRC32 = 0, fctMD5 = 1, fctSHA1 = 2 };

class TSftpSession;

// The component serves as the host of its sessions (see remote_session.h).
class TFtpComponent : private TSessionHost {
 public:
  TFtpComponent();
  ~TFtpComponent();
  TFtpComponent(const TFtpComponent&) = delete;
  TFtpComponent& operator=(const TFtpComponent&) = delete;

  // Properties written by the owner.
  std::string Hostname;
  int Port = 21;
  std::string Login;
  std::string Password;
  int Protocol = fpFTP;
  bool Passive = true;
  int ProxyType = 0;
  std::string ProxyHostname;
  int ProxyPort = 0;
  std::string ProxyLogin;
  std::string ProxyPassword;
  int Timeout = 60;             // seconds; 0 waits without limit
  int KeepAlive = 0;            // seconds between NOOPs while idle; 0 none
  int64_t MaxTransferRate = 0;  // bytes per second; 0 none
  int MinDataPort = 0;
  int MaxDataPort = 0;
  // Data connections always go to the control connection's peer, whatever
  // this says; it is kept for the owner's own use.
  bool StrictHost = false;
  int Timezone = 0;
  bool SmartPut = false;
  bool SmartGet = false;
  std::string ClientName;
  bool Blocking = true;
  int TransferMode = 0;  // 0 binary, 1 ASCII
  bool Resume = false;
  // The size the owner expects the next GetFile to bring (the listing's),
  // -1 when unknown. It counts only when the server states no size for the
  // transfer itself (SIZE, or the count in the opening reply): a file that
  // changed since it was listed is sized right by the server alone. A
  // download that ends short of the size that holds fails with
  // ftpeShortTransfer and keeps its part for a resume; one that runs past
  // it fails with ftpeOverlongTransfer. GetFile takes the value and sets it
  // back to -1, so it never outlives the download it was meant for.
  int64_t ExpectedSize = -1;
  // Names travel as UTF-8; set by Connect from what the server offers and
  // UTF8Mode. When false, names that are not UTF-8 are read as Latin-1 and
  // sent back so.
  bool UTF8Encoding = false;
  // Applied by every FTP Connect: fumForce sets UTF8Encoding even when the
  // server does not offer UTF-8 or refuses OPTS UTF8 ON; fumOff sends no
  // OPTS UTF8 and clears it.
  TFtpUtf8Mode UTF8Mode = fumAuto;
  std::string ListParams;
  // Most entries one ListDir may bring; a listing with more fails with
  // ftpeTooManyEntries as soon as it passes the limit, and its transfer is
  // aborted rather than read to the end (a broken server may never end
  // it). -1: no limit.
  int64_t MaxListEntries = 1000000;
  std::string LocalPath;
  // Downloads write below this local folder without passing a link ("":
  // anywhere).
  std::string LocalRoot;
  std::string RemotePath;  // also the current folder after Connect
  int Authentication = 0;  // 2: log on with the private key below (SFTP)
  std::string PrivateKeyFile;
  std::string PrivateKeyPassword;
  std::string DebugFile;
  // Folder of the user's trusted certificate fingerprints; empty uses the
  // default configuration folder.
  std::string TrustFolder;

  // Properties read.
  int State() const { return state_.load(); }
  int LastError() const;
  // The text for `code`: the last error's own text (often the server's
  // reply) when it is the last error, else the generic text.
  std::string ErrorText(int code) const;
  std::string LastErrorText() const { return ErrorText(LastError()); }
  std::string ListItem() const;
  const std::vector<TFtpDirItem>& DirItems() const { return dir_items_; }
  TDateTime LastDate() const { return last_date_; }
  int64_t LastSize() const { return last_size_; }
  double TransferRate() const { return transfer_rate_.load(); }
  std::string Version() const { return "Tidewell FTP 1.0"; }
  // FEAT keywords the server announced, upper case.
  const std::set<std::string>& Features() const { return features_; }
  // SHA-256 fingerprint of the server certificate seen last (FTPS).
  std::string CertificateFingerprint() const { return cert_fingerprint_; }
  // SSH host key of the last SFTP connection, "SHA256:..." as OpenSSH shows
  // it; an unknown or changed key fails Connect with ftpeHostKeyUntrusted.
  std::string HostKeyFingerprint() const;
  // Trusts the key the last SFTP connection saw, only when `fingerprint` is
  // that key's, in "known_hosts" of TrustFolder.
  bool AcceptHostKey(const std::string& fingerprint);

  // Operations. In blocking mode the result is LastError() == 0; in
  // non-blocking mode it says whether the operation was started.
  bool Connect();
  bool Disconnect(bool wait_for_logoff = true);
  void Abort();
  bool PutFile();
  bool GetFile();
  bool PutFile(const std::string& local, const std::string& remote);
  bool GetFile(const std::string& local, const std::string& remote);
  bool MakeDir(const std::string& path);
  bool RemoveDir(const std::string& path);
  bool DeleteFile(const std::string& path);
  bool Rename(const std::string& old_path, const std::string& new_path);
  bool CheckDir(const std::string& path);
  bool GetDate(const std::string& path);
  bool SetAttributes(const std::string& path, const TFtpAttributes& attrs);
  bool ListDir(const std::string& path);
  bool RemoteCRC(int type, const std::string& path);
  bool LocalCRC(int type, const std::string& path);
  // A line taken as if the server had sent it; answers a command that the
  // PreTranslateCommand handler emptied.
  void RawReceived(const std::string& line);

  // Events.
  std::function<void(int code, const std::string& text)> OnConnected;
  std::function<void()> OnDisconnected;
  std::function<void(int code, const std::string& text)> OnDone;
  std::function<void(const std::string& command, int code, const std::string& text)> OnFTPReply;
  std::function<void(std::string& command)> OnPreTranslateCommand;
  std::function<void(std::string& reply)> OnPreTranslateReply;
  std::function<void(int64_t position, int64_t total)> OnProgress64;
  std::function<void(int64_t size, int uid, int gid, int permissions, TDateTime accessed,
                     TDateTime modified)>
      OnAttributes;
  std::function<void(const std::string& line)> OnListItems;

 private:
  struct TDataChannel;
  enum TOpKind { okConnect, okDisconnect, okList, okOther };
  // What the reliability tests' injection does to the next listing.
  enum TListFault { lfNone, lfLie, lfCut };

  bool Dispatch(TOpKind kind, std::function<int()> body);
  void WorkerLoop();
  void Emit(std::function<void()> event);
  int SetResult(int code, const std::string& text);

  int DoConnect();
  int ProxyLogOn(const std::string& target, TFtpReply& r, const std::function<int()>& secure);
  int LogOn(const std::string& user, const std::string& pass, const std::string& account,
            TFtpReply& r);
  int DoDisconnect(bool wait);
  int DoGetFile(const std::string& local, const std::string& remote, int64_t expected);
  int DoPutFile(const std::string& local, const std::string& remote);
  // Records the outcome of an upload of `local` to `remote` that began on
  // the version `before`; a change fails an upload that succeeded and bars
  // resuming onto what was sent.
  int CheckUploadSource(int rc, const std::string& local, const std::string& remote,
                        const TSourceStamp& before);
  bool MayResumeUpload(const std::string& local, const std::string& remote) const;
  int DoList(const std::string& path);
  int ConfirmFolder(const std::string& path);
  // Looks at the target of every link of a listing of `folder`: a link to a
  // file becomes that file; others stay links, marked when they lead to a
  // folder.
  int ResolveLinks(const std::string& folder, std::vector<TFtpDirItem>& items);
  int DoMakeDir(const std::string& path);
  int DoSimple(const std::string& verb, const std::string& path, int ok_code);
  int DoRename(const std::string& old_path, const std::string& new_path);
  int DoCheckDir(const std::string& path);
  int DoGetDate(const std::string& path);
  int DoSetAttributes(const std::string& path, const TFtpAttributes& attrs);
  int SetRemoteTime(const std::string& path, const std::string& stamp);
  int DoRemoteCRC(int type, const std::string& path);
  int DoLocalCRC(int type, const std::string& path);

  // Sessions: the protocol that runs outside the component, if any.
  TRemoteSession* ActiveSession();
  // Runs `op` on the connected session and records its outcome.
  int RunSession(const std::function<bool(TNetError&)>& op);
  int SessionConnect();
  int MarkConnected();
  int SessionPut(TRemoteSession& session, const std::string& local, const std::string& remote);
  int SessionList(TRemoteSession& session, const std::string& path);
  int SessionGetDate(TRemoteSession& session, const std::string& path);
  int SessionChecksum(TRemoteSession& session, int type, const std::string& path);
  // TSessionHost.
  TSessionSettings Settings() const override;
  void Progress(int64_t position, int64_t total) override;
  void SetTransferRate(double bytes_per_second) override;
  void WatchSocket(TNetSocket* socket) override;
  void ConnectionClosed(const std::string& text) override;
  void ConnectStarting() override;
  // Also the host's debug line.
  void Debug(const std::string& line) override;

  // Control channel.
  // `path_at`: where a path begins in `command`; it runs to the end and goes
  // out in the server's form of names.
  int Command(std::string command, TFtpReply& reply, size_t path_at = std::string::npos);
  int ReadReply(TFtpReply& reply, int timeout_ms);
  int ConnectionLost(int code, const std::string& text);
  int ReplyError(const TFtpReply& reply);
  int EnsureConnected();
  int SetType(bool ascii);
  int TimeoutMs() const { return Timeout > 0 ? Timeout * 1000 : 0; }

  // Data channel.
  int OpenData(TDataChannel& dc);
  int OpenTransfer(TDataChannel& dc, int64_t offset, const std::string& verb,
                   const std::string& path, TFtpReply& r);
  int StartData(TDataChannel& dc);
  int FinishTransfer(TDataChannel& dc, int transfer_code, const std::string& transfer_text);
  int AbortTransfer(TDataChannel& dc, int code, const std::string& text);
  void ReportProgress(int64_t pos, int64_t total, bool force);
  void SetDataSocket(TNetSocket* s);

  void KeepAliveLoop();

  TEventLoop* owner_loop_ = nullptr;
  TNetSocket ctrl_;
  TFtpReplyReader reader_;
  TFtpReplyReader injected_;
  TFtpReply final_reply_;  // the last transfer's closing reply
  TListFault list_fault_ = lfNone;
  bool tls_data_ = false;
  TFtpsTlsContext tls_;
  std::string cert_fingerprint_;
  // Kept across connections: the host key it saw last stays for
  // HostKeyFingerprint and AcceptHostKey after a failed Connect.
  std::unique_ptr<TSftpSession> sftp_;
  std::unique_ptr<TRemoteSession> made_;  // from an installed session factory
  // The proxy of the current connection (the system's settings resolved).
  TProxySettings proxy_;
  std::set<std::string> features_;
  // What the connections to this server saw of its names.
  std::shared_ptr<TServerNames> names_ = std::make_shared<TServerNames>();
  bool utf8_detected_ = false;  // UTF8Encoding as the last Connect chose it
  // The connection's current folder (as the owner names paths); empty when
  // not known.
  std::string cwd_;
  bool epsv_failed_ = false;
  char current_type_ = 0;
  std::atomic<int> state_{fsDisconnected};

  mutable std::mutex result_mutex_;
  int last_error_ = 0;
  std::string last_text_;
  std::string list_item_;
  std::vector<TFtpDirItem> dir_items_;
  TDateTime last_date_ = 0;
  int64_t last_size_ = -1;
  std::atomic<double> transfer_rate_{0};
  // Local and remote path of an upload whose source changed under it: what
  // the server holds of it is no part of the current version.
  std::string changed_upload_;
  std::chrono::steady_clock::time_point last_progress_;

  // One operation at a time; the keep-alive thread takes it too.
  std::recursive_mutex op_mutex_;
  std::atomic<bool> abort_requested_{false};
  std::mutex data_mutex_;
  TNetSocket* data_socket_ = nullptr;
  std::atomic<bool> in_operation_{false};

  std::atomic<bool> busy_{false};
  std::thread worker_;
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<std::function<void()>> worker_tasks_;
  bool worker_stop_ = false;

  std::thread keepalive_;
  std::mutex keepalive_mutex_;
  std::condition_variable keepalive_cv_;
  bool keepalive_stop_ = false;
  std::atomic<int64_t> last_activity_ms_{0};

  std::ofstream debug_;
  std::string debug_path_;
  // Guards the owner-visible lifetime: posted events check it before they
  // touch a destroyed component.
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace tw
