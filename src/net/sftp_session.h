#pragma once
// The SFTP session behind the FTP component: the component's operations
// mapped onto one SSH file transfer connection (TSftpTransport), including
// a connection through a tunnel proxy or a relay.
#include <string>
#include <vector>

#include "net/net_proxy.h"
#include "net/remote_session.h"
#include "net/sftp_transport.h"

namespace tw {

class TSftpSession : public TRemoteSession {
 public:
  explicit TSftpSession(TSessionHost& host) : host_(host) {}

  bool Connected() const override { return transport_.Connected(); }
  bool Connect(std::string& home, TNetError& err) override;
  void Disconnect() override { transport_.Disconnect(); }
  void Abort() override { transport_.Abort(); }
  void KeepAlive() override { transport_.KeepAlive(); }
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

  // The host key of the last connection, and trusting it; see TSftpTransport.
  std::string HostKeyFingerprint() const { return transport_.HostKeyFingerprint(); }
  bool AcceptHostKey(const std::string& fingerprint, TNetError& err);

 private:
  // The transport's outcome in `err`; a session the transport closed is
  // reported to the host as a lost connection.
  bool Result(bool ok, TNetError& err);
  bool EnsureConnected(TNetError& err);
  void HookEvents(const TSessionSettings& s, bool transfer);
  int ProxySocket(const TSessionSettings& s, const TProxySettings& proxy, int port, TNetError& err);

  TSessionHost& host_;
  TSftpTransport transport_;
};

}  // namespace tw
