#pragma once
// The FTP and FTPS session behind the FTP component: the control
// connection and its replies, the data connections, TLS on both, and the
// server's features and form of names, with the component's operations
// mapped onto FTP commands. Results, events and dispatch stay with the
// component, which the session reaches through TSessionHost.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/ftp_names.h"
#include "net/ftp_reply.h"
#include "net/ftps_tls_context.h"
#include "net/net_proxy.h"
#include "net/remote_session.h"

namespace tw {

class TFtpSession : public TRemoteSession {
 public:
  explicit TFtpSession(TSessionHost& host) : host_(host) {}

  bool Connected() const override { return ctrl_.IsOpen(); }
  bool Connect(std::string& home, TNetError& err) override;
  void Disconnect() override { LogOff(true); }
  void LogOff(bool wait_for_reply) override;
  // Cuts a wait for a reply short; a running transfer is the host's to
  // interrupt (its socket is watched).
  void Abort() override;
  void KeepAlive() override;
  bool List(const std::string& path, std::vector<TFtpDirItem>& items, TNetError& err) override;
  bool Get(const std::string& local, const std::string& remote, int64_t expected,
           TNetError& err) override;
  bool Put(const std::string& local, const std::string& remote, bool may_resume,
           TSourceStamp& before, bool& stamped, TNetError& err) override;
  bool MakeDir(const std::string& path, TNetError& err) override;
  bool RemoveDir(const std::string& path, TNetError& err) override;
  bool DeleteFile(const std::string& path, TNetError& err) override;
  bool Rename(const std::string& old_path, const std::string& new_path, TNetError& err) override;
  bool CheckDir(const std::string& path, TNetError& err) override;
  bool GetDate(const std::string& path, TRemoteStat& out, TNetError& err) override;
  bool SetAttributes(const std::string& path, const TFtpAttributes& attrs, TDateTime& modified_set,
                     TNetError& err) override;
  bool RemoteChecksum(int type, const std::string& path, std::string& out, TNetError& err) override;

 private:
  struct TDataChannel;
  struct TListing;
  struct TTransfer;

  // The outcome of an operation: 0, or the code whose text SetResult kept.
  bool Outcome(int rc, TNetError& err) const;
  int SetResult(int code, const std::string& text);
  std::string ErrorText(int code) const;
  void BeginOperation();

  // Connect, step by step.
  int ValidateConnect();
  int ConnectFailed(int code, const std::string& text);
  int OpenControl(int port);
  int StartTls(const std::string& peer);
  int AuthTls(const std::string& peer, bool through_proxy);
  int Greeting(TFtpReply& r);
  int LogOnAt(int port, TFtpReply& r);
  int ProxyLogOn(const std::string& target, TFtpReply& r, const std::function<int()>& secure);
  int LogOn(const std::string& user, const std::string& pass, const std::string& account,
            TFtpReply& r);
  int ProtectData(TFtpReply& r);
  int ReadFeatures(TFtpReply& r);
  int ChooseUtf8(TFtpReply& r);
  int Introduce(int port, TFtpReply& r, std::string& home);

  // Control channel.
  // `path_at`: where a path begins in `command`; it runs to the end and goes
  // out in the server's form of names.
  int Command(std::string command, TFtpReply& reply, size_t path_at = std::string::npos);
  // Command after the owner's handler has seen it: `sent` is what it left.
  int TranslatedCommand(const std::string& sent, const std::string& command, TFtpReply& reply,
                        size_t path_at);
  // A command as it goes on the wire, with its line end.
  std::string WireLine(const std::string& sent, const std::string& command, size_t path_at) const;
  // Reads past preliminary (1xx) replies.
  int ReadFinalReply(TFtpReply& reply);
  int SendCommand(const std::string& sent, const std::string& command, size_t path_at,
                  TFtpReply& reply);
  bool InjectedReply(TFtpReply& reply);
  int ReadReply(TFtpReply& reply, int timeout_ms);
  int ConnectionLost(int code, const std::string& text);
  int ReplyError(const TFtpReply& reply);
  int EnsureConnected();
  int SetType(bool ascii);
  std::string FromServer(const std::string& name) const;
  int TimeoutMs() const { return settings_.TimeoutMs; }

  // Data channel.
  int OpenData(TDataChannel& dc);
  int OpenPassive(TDataChannel& dc);
  int PassivePort(TFtpReply& r, uint16_t& port);
  int OpenActive(TDataChannel& dc);
  int OpenTransfer(TDataChannel& dc, int64_t offset, const std::string& verb,
                   const std::string& path, TFtpReply& r);
  int StartData(TDataChannel& dc);
  int FinishTransfer(TDataChannel& dc, int transfer_code, const std::string& transfer_text);
  int AbortTransfer(TDataChannel& dc, int code, const std::string& text);
  void DrainAbortReplies();
  void ReportProgress(int64_t pos, int64_t total, bool force);
  void BeginMoving(TTransfer& t);
  void Moved(TTransfer& t, int64_t n);
  void NetworkFailed(TTransfer& t, const TNetError& err);
  void SetDataSocket(TNetSocket* s);

  // Operations.
  int DoGetFile(const std::string& local, const std::string& remote, int64_t expected);
  int GetSize(const std::string& remote, TFtpReply& r, int64_t& total);
  int64_t TotalFromOpening(const TFtpReply& r, int64_t total, int64_t offset, int64_t expected);
  int ReceiveFile(TDataChannel& dc, TTransfer& t);
  int DoPutFile(const std::string& local, const std::string& remote, bool may_resume,
                TSourceStamp& before, bool& stamped);
  int ResumeOffset(int fd, const std::string& local, const std::string& remote, TTransfer& t);
  int SendFile(TDataChannel& dc, TTransfer& t);
  bool SendFromPageCache(TDataChannel& dc, TTransfer& t);
  void SendThroughBuffer(TDataChannel& dc, TTransfer& t);
  int DoList(const std::string& path, std::vector<TFtpDirItem>& out);
  int ReadListing(TDataChannel& dc, TListing& l);
  bool TakeListLine(TListing& l, std::string_view line);
  int CheckListing(const std::string& path, TListing& l);
  int ConfirmFolder(const std::string& path);
  // Looks at the target of every link of a listing of `folder`: a link to a
  // file becomes that file; others stay links, marked when they lead to a
  // folder.
  int ResolveLinks(const std::string& folder, std::vector<TFtpDirItem>& items);
  int ResolveLink(const std::string& full, TFtpDirItem& item);
  int DoMakeDir(const std::string& path);
  int DoSimple(const std::string& verb, const std::string& path, int ok_code);
  int DoRename(const std::string& old_path, const std::string& new_path);
  int DoCheckDir(const std::string& path);
  int DoGetDate(const std::string& path, TRemoteStat& out);
  int DoSetAttributes(const std::string& path, const TFtpAttributes& attrs,
                      TDateTime& modified_set);
  int SetRemoteTime(const std::string& path, const std::string& stamp, TDateTime& modified_set);
  int DoRemoteCRC(int type, const std::string& path, std::string& out);
  int HashCommand(int type, const std::string& path, TFtpReply& r);

  TSessionHost& host_;
  // The owner's properties as the running operation found them.
  TSessionSettings settings_;
  TNetError error_;  // the last SetResult
  TNetSocket ctrl_;
  TFtpReplyReader reader_;
  TFtpReplyReader injected_;
  TFtpReply final_reply_;  // the last transfer's closing reply
  bool tls_data_ = false;
  TFtpsTlsContext tls_;
  std::string cert_fingerprint_;
  // The proxy of the current connection (the system's settings resolved).
  TProxySettings proxy_;
  std::set<std::string> features_;
  // What the connections to this server saw of its names.
  std::shared_ptr<TServerNames> names_ = std::make_shared<TServerNames>();
  bool utf8_detected_ = false;  // Utf8Encoding as the last Connect chose it
  // The connection's current folder (as the owner names paths); empty when
  // not known.
  std::string cwd_;
  bool epsv_failed_ = false;
  char current_type_ = 0;
  int64_t last_progress_ms_ = 0;

  std::mutex data_mutex_;
  TNetSocket* data_socket_ = nullptr;
};

}  // namespace tw
