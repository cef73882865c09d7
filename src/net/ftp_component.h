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

enum TFtpState : int { fsDisconnected = 0, fsConnecting = 2, fsConnected = 4 };

class TSftpSession;
class TFtpSession;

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
  // The modification time the last successful SetAttributes gave its file
  // as the server's answer tells it; 0 when it did not tell.
  TDateTime LastSetModified() const { return last_set_modified_; }
  // The bytes the server holds after the last successful upload, when the
  // transfer moved them unchanged (binary type or SFTP); -1 otherwise.
  int64_t LastPutSize() const { return last_put_size_; }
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
  enum TOpKind { okConnect, okDisconnect, okList, okOther };

  bool Dispatch(TOpKind kind, std::function<int()> body);
  int RunOperation(const std::function<int()>& body);
  void PostOutcome(TOpKind kind, int code);
  void WorkerLoop();
  void Emit(std::function<void()> event);
  int SetResult(int code, const std::string& text);
  // Stores a result of the running operation (listing, checksum) and its
  // success.
  int SetDirItems(std::vector<TFtpDirItem> items);
  int SetListItem(const std::string& item);

  // The session that the next connection uses: an installed factory's,
  // else the one of the protocol.
  TRemoteSession& PickSession();
  // The session of the current connection, else the one the next would use.
  TRemoteSession& Session();
  // Runs `op` on the connected session and records its outcome.
  int RunSession(const std::function<bool(TNetError&)>& op);
  int DoConnect();
  int MarkConnected();
  int DoDisconnect(bool wait);
  int DoPutFile(const std::string& local, const std::string& remote);
  // Records the outcome of an upload of `local` to `remote` that began on
  // the version `before`; a change fails an upload that succeeded and bars
  // resuming onto what was sent.
  int CheckUploadSource(int rc, const std::string& local, const std::string& remote,
                        const TSourceStamp& before);
  bool MayResumeUpload(const std::string& local, const std::string& remote) const;
  int DoList(const std::string& path);
  int DoGetDate(const std::string& path);
  int DoRemoteCRC(int type, const std::string& path);
  int DoLocalCRC(int type, const std::string& path);
  void KeepAliveLoop();
  int TimeoutMs() const { return Timeout > 0 ? Timeout * 1000 : 0; }

  // TSessionHost.
  TSessionSettings Settings() const override;
  void Progress(int64_t position, int64_t total) override;
  void SetTransferRate(double bytes_per_second) override;
  void WatchSocket(TNetSocket* socket) override;
  void ConnectionClosed(const std::string& text) override;
  void ConnectStarting() override;
  // Also the host's debug line.
  void Debug(const std::string& line) override;
  void ConnectionLost(int code, const std::string& text) override;
  const std::atomic<bool>& AbortRequested() const override { return abort_requested_; }
  bool InOperation() const override { return in_operation_; }
  void PreTranslateCommand(std::string& command) override;
  void PreTranslateReply(std::string& reply) override;
  void CommandReply(const std::string& command, int code, const std::string& text) override;
  void ListLine(const std::string& line) override;
  std::string TakeInjectedReplies() override;
  TListFault ListFault() const override { return running_list_fault_; }
  void FeaturesSeen(const std::set<std::string>& features) override { features_ = features; }
  void CertificateSeen(const std::string& fingerprint) override { cert_fingerprint_ = fingerprint; }
  void Utf8Chosen(bool utf8) override { UTF8Encoding = utf8; }

  TEventLoop* owner_loop_ = nullptr;
  // Kept across connections: the host key it saw last stays for
  // HostKeyFingerprint and AcceptHostKey after a failed Connect.
  std::unique_ptr<TSftpSession> sftp_;
  // Kept across connections too: what the server's names were, and the
  // UTF-8 choice the last connection made.
  std::unique_ptr<TFtpSession> ftp_;
  std::unique_ptr<TRemoteSession> made_;  // from an installed session factory
  TRemoteSession* session_ = nullptr;     // the one the last Connect used
  // What the reliability tests' injection does to the next listing, and to
  // the one that runs.
  TListFault list_fault_ = lfNone;
  TListFault running_list_fault_ = lfNone;
  // Lines RawReceived took, not yet read by the session.
  std::mutex injected_mutex_;
  std::string injected_;
  std::set<std::string> features_;
  std::string cert_fingerprint_;
  std::atomic<int> state_{fsDisconnected};

  mutable std::mutex result_mutex_;
  int last_error_ = 0;
  std::string last_text_;
  std::string list_item_;
  std::vector<TFtpDirItem> dir_items_;
  TDateTime last_date_ = 0;
  int64_t last_size_ = -1;
  TDateTime last_set_modified_ = 0;
  int64_t last_put_size_ = -1;
  std::atomic<double> transfer_rate_{0};
  // Local and remote path of an upload whose source changed under it: what
  // the server holds of it is no part of the current version.
  std::string changed_upload_;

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
