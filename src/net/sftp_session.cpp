// The component's operations over SFTP. Only the wire work is here; the
// dispatch, results and events stay with the component.
#include "net/sftp_session.h"

#include <sys/stat.h>

#include "net/net_errors.h"
#include "net/transfer_pace.h"
#include "platform/datetime.h"
#include "platform/paths.h"

namespace tw {

bool TSftpSession::Result(bool ok, TNetError& err) {
  if (ok) return true;
  int code = transport_.LastError();
  err.Set(code ? code : ftpeSftpFailure, transport_.LastErrorText());
  // The transport closes a broken session; the owner learns of it the way
  // it learns of a dropped FTP control connection.
  if (!transport_.Connected()) host_.ConnectionClosed(err.text);
  return false;
}

bool TSftpSession::EnsureConnected(TNetError& err) {
  if (transport_.Connected()) return true;
  err.Set(ftpeNotConnected, "");
  return false;
}

void TSftpSession::HookEvents(const TSessionSettings& s, bool transfer) {
  transport_.MaxTransferRate = s.MaxTransferRate;
  transport_.OnDebug = [this](const std::string& line) { host_.Debug(line); };
  if (!transfer) {
    transport_.OnProgress = nullptr;
    return;
  }
  host_.SetTransferRate(0);
  int64_t start_ms = SteadyNowMs();
  int64_t start_pos = -1;
  transport_.OnProgress = [this, start_ms, start_pos](int64_t pos, int64_t total) mutable {
    if (start_pos < 0) start_pos = pos;
    int64_t elapsed = SteadyNowMs() - start_ms;
    if (elapsed > 0) host_.SetTransferRate(double(pos - start_pos) * 1000.0 / double(elapsed));
    host_.Progress(pos, total);
  };
}

bool TSftpSession::Connect(std::string& home, TNetError& err) {
  const TSessionSettings s = host_.Settings();
  TProxySettings proxy{s.ProxyType, s.ProxyHostname, s.ProxyPort, s.ProxyLogin, s.ProxyPassword};
  if (proxy.type == ptSystem && !ResolveSystemProxy(s.Hostname, proxy, err)) return false;
  if (!IsKnownProxyType(proxy.type)) {
    err.Set(ftpeBadArgument, "Unknown proxy type");
    return false;
  }
  // An FTP proxy speaks FTP and cannot carry SSH; the log-on must not go
  // anywhere else instead.
  if (IsFtpProxy(proxy.type)) {
    err.Set(ftpeNotSupported, "An FTP proxy cannot carry SFTP connections");
    return false;
  }
  if (proxy.type != ptNone && proxy.host.empty()) {
    err.Set(ftpeProxy, "No proxy address is set");
    return false;
  }
  TSftpConnectOptions o;
  o.Host = s.Hostname;
  // A site switched to SFTP often still carries the FTP port.
  o.Port = s.Port <= 0 || s.Port == 21 ? 22 : s.Port;
  o.User = s.Login;
  o.Password = s.Password;
  if (s.Authentication == 2) {
    o.KeyFile = s.PrivateKeyFile;
    o.KeyPassphrase = s.PrivateKeyPassword;
  }
  o.TimeoutMs = s.TimeoutMs;
  if (!s.TrustFolder.empty())
    o.KnownHostsFile = IncludeTrailingPathDelimiter(s.TrustFolder) + "known_hosts";
  host_.ConnectStarting();
  HookEvents(s, false);
  host_.Debug("Connecting to " + s.Hostname + ":" + std::to_string(o.Port) + " (SFTP)");
  bool connected;
  if (proxy.type == ptNone) {
    connected = transport_.Connect(o);
  } else {
    int fd = ProxySocket(s, proxy, o.Port, err);
    if (fd < 0) return false;
    connected = transport_.ConnectSocket(fd, o);
  }
  if (!connected || !transport_.RealPath(".", home)) {
    Result(false, err);
    transport_.Disconnect();
    return false;
  }
  return true;
}

// A connection to the SSH server at `port` through a tunnel proxy, or to a
// relay that forwards to it; the descriptor, or -1 with `err` set.
int TSftpSession::ProxySocket(const TSessionSettings& s, const TProxySettings& proxy, int port,
                              TNetError& err) {
  TNetSocket sock;
  host_.WatchSocket(&sock);  // so that Abort reaches the proxy dialogue
  bool ok;
  if (IsTunnelProxy(proxy.type)) {
    host_.Debug("Through the proxy " + proxy.host);
    ok = ConnectThroughProxy(sock, proxy, s.Hostname, uint16_t(port), s.TimeoutMs, err);
  } else {
    // A relay stands where the server would, at the server's port unless
    // it names its own.
    int proxy_port = proxy.port > 0 ? proxy.port : port;
    host_.Debug("Through the relay " + proxy.host + ":" + std::to_string(proxy_port));
    ok = sock.Connect(proxy.host, uint16_t(proxy_port), s.TimeoutMs, err);
    if (!ok && err.code == ftpeConnectFailed)
      err.Set(ftpeProxy, "Cannot connect to the proxy: " + err.text);
  }
  host_.WatchSocket(nullptr);
  int fd = ok ? sock.Release() : -1;
  if (ok && fd < 0) err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
  if (fd < 0 && !err.code) err.code = ftpeProxy;
  return fd;
}

bool TSftpSession::Get(const std::string& local, const std::string& remote, int64_t expected,
                       TNetError& err) {
  if (!EnsureConnected(err)) return false;
  if (remote.empty() || local.empty()) {
    err.Set(ftpeBadArgument, "Empty path");
    return false;
  }
  const TSessionSettings s = host_.Settings();
  // SFTP has no text mode; files travel as they are in either mode.
  int64_t offset = 0;
  struct stat st;
  if (s.Resume && lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) offset = st.st_size;
  if (offset > 0) {
    // A local file longer than the remote one is not a part of it: start
    // over rather than fail.
    TSftpStat rs;
    if (!transport_.Stat(remote, rs)) return Result(false, err);
    if ((rs.HasSize && offset > rs.Size) || (!rs.HasSize && expected >= 0 && offset > expected))
      offset = 0;
  }
  HookEvents(s, true);
  transport_.LocalRoot = s.LocalRoot;
  return Result(transport_.Download(remote, local, offset, expected), err);
}

bool TSftpSession::Put(const std::string& local, const std::string& remote, bool may_resume,
                       TSourceStamp& before, bool& stamped, TNetError& err) {
  stamped = false;
  if (!EnsureConnected(err)) return false;
  if (remote.empty() || local.empty()) {
    err.Set(ftpeBadArgument, "Empty path");
    return false;
  }
  struct stat st;
  if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err.Set(ftpeLocalFile, "Not a file: " + local);
    return false;
  }
  before = SourceStampOf(st);
  const TSessionSettings s = host_.Settings();
  int64_t offset = 0;
  if (s.Resume && may_resume) {
    TSftpStat rs;
    if (transport_.Stat(remote, rs)) {
      if (rs.HasSize && rs.IsRegular() && rs.Size <= int64_t(st.st_size)) offset = rs.Size;
    } else if (transport_.LastError() != ftpeNotFound) {
      return Result(false, err);
    }
  }
  HookEvents(s, true);
  stamped = true;
  return Result(transport_.Upload(local, remote, offset), err);
}

bool TSftpSession::List(const std::string& path, std::vector<TFtpDirItem>& items, TNetError& err) {
  if (!EnsureConnected(err)) return false;
  if (path.empty()) {
    err.Set(ftpeBadArgument, "Empty folder path");
    return false;
  }
  const TSessionSettings s = host_.Settings();
  HookEvents(s, false);
  return Result(transport_.List(path, items, s.MaxListEntries), err);
}

bool TSftpSession::MakeDir(const std::string& path, TNetError& err) {
  if (!EnsureConnected(err)) return false;
  HookEvents(host_.Settings(), false);
  return Result(transport_.MakeDir(path), err);
}

bool TSftpSession::RemoveDir(const std::string& path, TNetError& err) {
  if (!EnsureConnected(err)) return false;
  HookEvents(host_.Settings(), false);
  return Result(transport_.RemoveDir(path), err);
}

bool TSftpSession::DeleteFile(const std::string& path, TNetError& err) {
  if (!EnsureConnected(err)) return false;
  HookEvents(host_.Settings(), false);
  return Result(transport_.DeleteFile(path), err);
}

bool TSftpSession::Rename(const std::string& old_path, const std::string& new_path,
                          TNetError& err) {
  if (!EnsureConnected(err)) return false;
  HookEvents(host_.Settings(), false);
  return Result(transport_.Rename(old_path, new_path), err);
}

bool TSftpSession::CheckDir(const std::string& path, TNetError& err) {
  if (!EnsureConnected(err)) return false;
  HookEvents(host_.Settings(), false);
  TSftpStat st;
  if (!transport_.Stat(path, st)) return Result(false, err);
  // A file in its place counts as a missing folder, as a refused CWD does.
  if (!st.IsDir()) {
    err.Set(ftpeNotFound, "Not a folder: " + path);
    return false;
  }
  return true;
}

bool TSftpSession::GetDate(const std::string& path, TRemoteStat& out, TNetError& err) {
  if (!EnsureConnected(err)) return false;
  HookEvents(host_.Settings(), false);
  TSftpStat st;
  if (!transport_.Stat(path, st)) return Result(false, err);
  if (!st.HasTimes) {
    err.Set(ftpeProtocol, "The server sent no time for " + path);
    return false;
  }
  out.HasSize = st.HasSize;
  out.Size = st.HasSize ? st.Size : 0;
  out.Modified = st.Modified;
  out.Accessed = st.Accessed;
  out.Permissions = st.Permissions & 07777;
  out.Uid = st.Uid;
  out.Gid = st.Gid;
  return true;
}

bool TSftpSession::SetAttributes(const std::string& path, const TFtpAttributes& attrs,
                                 TDateTime& modified_set, TNetError& err) {
  modified_set = 0;
  if (!EnsureConnected(err)) return false;
  HookEvents(host_.Settings(), false);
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
    if (!transport_.Stat(path, st)) return Result(false, err);
    if (a.SetTimes && !attrs.HasModified) a.Modified = st.HasTimes ? st.Modified : a.Accessed;
    if (a.SetTimes && !attrs.HasAccessed) a.Accessed = st.HasTimes ? st.Accessed : a.Modified;
    if (a.SetOwner && !attrs.HasUid) a.Uid = st.Uid;
    if (a.SetOwner && !attrs.HasGid) a.Gid = st.Gid;
  }
  if (!transport_.SetAttributes(path, a)) return Result(false, err);
  // SFTP carries whole seconds and the server sets what it is given, so its
  // success tells the time as well as a stat would.
  if (a.SetTimes) modified_set = UnixToDateTime(DateTimeToUnix(a.Modified));
  return true;
}

bool TSftpSession::RemoteChecksum(int, const std::string&, std::string&, TNetError& err) {
  // Asked even before a connection: the answer does not depend on one.
  err.Set(ftpeNotSupported, "SFTP offers no checksum of a remote file");
  return false;
}

bool TSftpSession::AcceptHostKey(const std::string& fingerprint, TNetError& err) {
  if (transport_.AcceptHostKey(fingerprint)) return true;
  err.Set(transport_.LastError() ? transport_.LastError() : ftpeHostKeyUntrusted,
          transport_.LastErrorText());
  return false;
}

}  // namespace tw
