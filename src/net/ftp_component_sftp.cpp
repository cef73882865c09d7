// The component's operations over SFTP. They run under the same dispatch,
// result and event rules as the FTP ones; only the wire work goes to the
// SSH transport.
#include <sys/stat.h>

#include "net/ftp_component.h"
#include "platform/paths.h"

namespace tw {

int TFtpComponent::SftpResult(bool ok) {
  if (ok) return SetResult(0, "");
  int code = sftp_.LastError();
  std::string text = sftp_.LastErrorText();
  // The transport closes a broken session; the owner learns of it the way
  // it learns of a dropped FTP control connection.
  if (!sftp_.Connected() && state_.exchange(fsDisconnected) == fsConnected) {
    Debug("Connection closed: " + text);
    if (!Blocking)
      Emit([this] {
        if (OnDisconnected) OnDisconnected();
      });
  }
  return SetResult(code ? code : ftpeSftpFailure, text);
}

int TFtpComponent::SftpEnsureConnected() {
  if (state_ != fsConnected || !sftp_.Connected()) return SetResult(ftpeNotConnected, "");
  return 0;
}

void TFtpComponent::SftpHookEvents(bool transfer) {
  sftp_.MaxTransferRate = MaxTransferRate;
  sftp_.OnDebug = [this](const std::string& line) { Debug(line); };
  if (!transfer) {
    sftp_.OnProgress = nullptr;
    return;
  }
  transfer_rate_ = 0;
  int64_t start_ms = SteadyNowMs();
  int64_t start_pos = -1;
  sftp_.OnProgress = [this, start_ms, start_pos](int64_t pos, int64_t total) mutable {
    if (start_pos < 0) start_pos = pos;
    int64_t elapsed = SteadyNowMs() - start_ms;
    if (elapsed > 0) transfer_rate_ = double(pos - start_pos) * 1000.0 / double(elapsed);
    Emit([this, pos, total] {
      if (OnProgress64) OnProgress64(pos, total);
    });
  };
}

int TFtpComponent::SftpConnect() {
  if (state_ == fsConnected && sftp_.Connected()) return SetResult(0, "");
  TProxySettings proxy{ProxyType, ProxyHostname, ProxyPort, ProxyLogin, ProxyPassword};
  if (proxy.type == ptSystem) {
    TNetError perr;
    if (!ResolveSystemProxy(Hostname, proxy, perr)) return SetResult(perr.code, perr.text);
  }
  if (!IsKnownProxyType(proxy.type)) return SetResult(ftpeBadArgument, "Unknown proxy type");
  // An FTP proxy speaks FTP and cannot carry SSH; the log-on must not go
  // anywhere else instead.
  if (IsFtpProxy(proxy.type))
    return SetResult(ftpeNotSupported, "An FTP proxy cannot carry SFTP connections");
  if (proxy.type != ptNone && proxy.host.empty())
    return SetResult(ftpeProxy, "No proxy address is set");
  TSftpConnectOptions o;
  o.Host = Hostname;
  // A site switched to SFTP often still carries the FTP port.
  o.Port = Port <= 0 || Port == 21 ? 22 : Port;
  o.User = Login;
  o.Password = Password;
  if (Authentication == 2) {
    o.KeyFile = PrivateKeyFile;
    o.KeyPassphrase = PrivateKeyPassword;
  }
  o.TimeoutMs = TimeoutMs();
  if (!TrustFolder.empty())
    o.KnownHostsFile = IncludeTrailingPathDelimiter(TrustFolder) + "known_hosts";
  features_.clear();
  state_ = fsConnecting;
  SftpHookEvents(false);
  Debug("Connecting to " + Hostname + ":" + std::to_string(o.Port) + " (SFTP)");
  std::string home;
  bool connected;
  if (proxy.type == ptNone) {
    connected = sftp_.Connect(o);
  } else {
    int fd = SftpProxySocket(proxy, o.Port);
    if (fd < 0) {
      state_ = fsDisconnected;
      return LastError();
    }
    connected = sftp_.ConnectSocket(fd, o);
  }
  if (!connected || !sftp_.RealPath(".", home)) {
    int rc = SftpResult(false);
    sftp_.Disconnect();
    state_ = fsDisconnected;
    return rc;
  }
  RemotePath = home;
  state_ = fsConnected;
  last_activity_ms_ = SteadyNowMs();
  if (KeepAlive > 0 && !keepalive_.joinable())
    keepalive_ = std::thread([this] { KeepAliveLoop(); });
  Debug("Connected");
  return SetResult(0, "");
}

// A connection to the SSH server at `port` through a tunnel proxy, or to a
// relay that forwards to it; the descriptor, or -1 with the result set.
int TFtpComponent::SftpProxySocket(const TProxySettings& proxy, int port) {
  TNetSocket sock;
  TNetError err;
  SetDataSocket(&sock);  // so that Abort reaches the proxy dialogue
  bool ok;
  if (IsTunnelProxy(proxy.type)) {
    Debug("Through the proxy " + proxy.host);
    ok = ConnectThroughProxy(sock, proxy, Hostname, uint16_t(port), TimeoutMs(), err);
  } else {
    // A relay stands where the server would, at the server's port unless
    // it names its own.
    int proxy_port = proxy.port > 0 ? proxy.port : port;
    Debug("Through the relay " + proxy.host + ":" + std::to_string(proxy_port));
    ok = sock.Connect(proxy.host, uint16_t(proxy_port), TimeoutMs(), err);
    if (!ok && err.code == ftpeConnectFailed)
      err.Set(ftpeProxy, "Cannot connect to the proxy: " + err.text);
  }
  SetDataSocket(nullptr);
  int fd = ok ? sock.Release() : -1;
  if (ok && fd < 0) err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
  if (fd < 0) SetResult(err.code ? err.code : ftpeProxy, err.text);
  return fd;
}

int TFtpComponent::SftpDisconnect() {
  sftp_.Disconnect();
  state_ = fsDisconnected;
  return SetResult(0, "");
}

int TFtpComponent::SftpGetFile(const std::string& local, const std::string& remote,
                               int64_t expected) {
  if (int rc = SftpEnsureConnected()) return rc;
  if (remote.empty() || local.empty()) return SetResult(ftpeBadArgument, "Empty path");
  // SFTP has no text mode; files travel as they are in either mode.
  int64_t offset = 0;
  struct stat st;
  if (Resume && lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) offset = st.st_size;
  if (offset > 0) {
    // A local file longer than the remote one is not a part of it: start
    // over rather than fail.
    TSftpStat rs;
    if (!sftp_.Stat(remote, rs)) return SftpResult(false);
    if ((rs.HasSize && offset > rs.Size) || (!rs.HasSize && expected >= 0 && offset > expected))
      offset = 0;
  }
  SftpHookEvents(true);
  sftp_.LocalRoot = LocalRoot;
  return SftpResult(sftp_.Download(remote, local, offset, expected));
}

int TFtpComponent::SftpPutFile(const std::string& local, const std::string& remote) {
  if (int rc = SftpEnsureConnected()) return rc;
  if (remote.empty() || local.empty()) return SetResult(ftpeBadArgument, "Empty path");
  struct stat st;
  if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return SetResult(ftpeLocalFile, "Not a file: " + local);
  const TSourceStamp before = SourceStampOf(st);
  int64_t offset = 0;
  if (Resume && MayResumeUpload(local, remote)) {
    TSftpStat rs;
    if (sftp_.Stat(remote, rs)) {
      if (rs.HasSize && rs.IsRegular() && rs.Size <= int64_t(st.st_size)) offset = rs.Size;
    } else if (sftp_.LastError() != ftpeNotFound) {
      return SftpResult(false);
    }
  }
  SftpHookEvents(true);
  return CheckUploadSource(SftpResult(sftp_.Upload(local, remote, offset)), local, remote, before);
}

int TFtpComponent::SftpList(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    dir_items_.clear();
  }
  if (int rc = SftpEnsureConnected()) return rc;
  if (path.empty()) return SetResult(ftpeBadArgument, "Empty folder path");
  SftpHookEvents(false);
  std::vector<TFtpDirItem> items;
  if (!sftp_.List(path, items, MaxListEntries)) return SftpResult(false);
  std::lock_guard<std::mutex> lock(result_mutex_);
  dir_items_ = std::move(items);
  last_error_ = 0;
  last_text_.clear();
  return 0;
}

int TFtpComponent::SftpMakeDir(const std::string& path) {
  if (int rc = SftpEnsureConnected()) return rc;
  SftpHookEvents(false);
  return SftpResult(sftp_.MakeDir(path));
}

int TFtpComponent::SftpRemoveDir(const std::string& path) {
  if (int rc = SftpEnsureConnected()) return rc;
  SftpHookEvents(false);
  return SftpResult(sftp_.RemoveDir(path));
}

int TFtpComponent::SftpDeleteFile(const std::string& path) {
  if (int rc = SftpEnsureConnected()) return rc;
  SftpHookEvents(false);
  return SftpResult(sftp_.DeleteFile(path));
}

int TFtpComponent::SftpRename(const std::string& old_path, const std::string& new_path) {
  if (int rc = SftpEnsureConnected()) return rc;
  SftpHookEvents(false);
  return SftpResult(sftp_.Rename(old_path, new_path));
}

int TFtpComponent::SftpCheckDir(const std::string& path) {
  if (int rc = SftpEnsureConnected()) return rc;
  SftpHookEvents(false);
  TSftpStat st;
  if (!sftp_.Stat(path, st)) return SftpResult(false);
  // A file in its place counts as a missing folder, as a refused CWD does.
  if (!st.IsDir()) return SetResult(ftpeNotFound, "Not a folder: " + path);
  return SetResult(0, "");
}

int TFtpComponent::SftpGetDate(const std::string& path) {
  if (int rc = SftpEnsureConnected()) return rc;
  SftpHookEvents(false);
  TSftpStat st;
  if (!sftp_.Stat(path, st)) return SftpResult(false);
  if (!st.HasTimes) return SetResult(ftpeProtocol, "The server sent no time for " + path);
  last_date_ = st.Modified;
  last_size_ = st.HasSize ? st.Size : -1;
  int64_t size = st.HasSize ? st.Size : 0;
  Emit([this, size, st] {
    if (OnAttributes)
      OnAttributes(size, st.Uid, st.Gid, st.Permissions & 07777, st.Accessed, st.Modified);
  });
  return SetResult(0, "");
}

int TFtpComponent::SftpSetAttributes(const std::string& path, const TFtpAttributes& attrs) {
  if (int rc = SftpEnsureConnected()) return rc;
  SftpHookEvents(false);
  TSftpSetAttributes a;
  a.SetSize = attrs.HasSize;
  a.Size = attrs.Size;
  a.SetTimes = attrs.HasModified || attrs.HasAccessed;
  a.Modified = attrs.Modified;
  a.Accessed = attrs.Accessed;
  a.SetPermissions = attrs.HasPermissions;
  a.Permissions = attrs.Permissions & 07777;
  a.SetOwner = attrs.HasUid || attrs.HasGid;
  a.Uid = attrs.Uid;
  a.Gid = attrs.Gid;
  // SFTP sets both times, and both ids, in one go: a value not given keeps
  // what the file has.
  bool need_stat = (a.SetTimes && !(attrs.HasModified && attrs.HasAccessed)) ||
                   (a.SetOwner && !(attrs.HasUid && attrs.HasGid));
  if (need_stat) {
    TSftpStat st;
    if (!sftp_.Stat(path, st)) return SftpResult(false);
    if (a.SetTimes && !attrs.HasModified) a.Modified = st.HasTimes ? st.Modified : a.Accessed;
    if (a.SetTimes && !attrs.HasAccessed) a.Accessed = st.HasTimes ? st.Accessed : a.Modified;
    if (a.SetOwner && !attrs.HasUid) a.Uid = st.Uid;
    if (a.SetOwner && !attrs.HasGid) a.Gid = st.Gid;
  }
  return SftpResult(sftp_.SetAttributes(path, a));
}

std::string TFtpComponent::HostKeyFingerprint() const {
  return sftp_.HostKeyFingerprint();
}

bool TFtpComponent::AcceptHostKey(const std::string& fingerprint) {
  std::lock_guard<std::recursive_mutex> lock(op_mutex_);
  if (!sftp_.AcceptHostKey(fingerprint)) {
    SetResult(sftp_.LastError() ? sftp_.LastError() : ftpeHostKeyUntrusted, sftp_.LastErrorText());
    return false;
  }
  SetResult(0, "");
  return true;
}

}  // namespace tw
