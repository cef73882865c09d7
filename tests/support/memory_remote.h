#pragma once
// A server held in memory for engine tests: a tree of folders and files that
// every connection of a run shares, the session that serves one connection
// over it, and scripted faults that a real server cannot make happen at a
// chosen moment (a listing cut short, a connection dropped mid-upload). The
// tree answers the way the SFTP session does (ftpe* codes, listings without
// "." and "..", times in UTC), so the engine sees what it sees in the field.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/profile.h"
#include "net/net_errors.h"
#include "net/remote_session.h"
#include "platform/datetime.h"

namespace tw::test {

enum class TRemoteOp {
  Connect,
  List,
  Get,
  Put,
  MakeDir,
  RemoveDir,
  DeleteFile,
  Rename,
  CheckDir,
  GetDate,
  SetAttributes,
  Checksum,
};

// One scripted fault. It matches a call of `op` (on `path`, when set; for
// Rename the old path) and hits on the nth such call, or on every one when
// nth is 0. A hit fails the call with `code`/`text`; with `drop` the
// connection closes under it as well. A transfer moves `after` bytes first
// (a download leaves them on disk, an upload on the server, as a broken
// connection does); a listing reads `after` entries before it breaks off.
struct TRemoteFault {
  TRemoteOp op = TRemoteOp::List;
  std::string path;
  int nth = 0;
  int code = ftpeInjectedFault;
  std::string text = "Injected fault";
  bool drop = false;
  int64_t after = 0;

  static TRemoteFault Fail(TRemoteOp op, int code = ftpeInjectedFault,
                           std::string text = "Injected fault");
  // The connection closes during the call.
  static TRemoteFault Drop(TRemoteOp op);
  // The listing breaks off after `entries` entries and says so.
  static TRemoteFault CutListing(int64_t entries);
  // The transfer breaks off after `bytes` bytes with the connection.
  static TRemoteFault CutTransfer(TRemoteOp op, int64_t bytes);
  TRemoteFault& OnPath(std::string p) {
    path = std::move(p);
    return *this;
  }
  TRemoteFault& OnCall(int n) {
    nth = n;
    return *this;
  }
};

// One call a session received, as the tests count them.
struct TRemoteCall {
  TRemoteOp op;
  std::string path, new_path;  // new_path: Rename only
  bool failed = false;
};

// The shared tree. Paths are absolute ("/a/b.txt"); the root "/" always
// exists and is the folder a connection starts in.
class TMemoryRemote {
 public:
  struct TNode {
    bool folder = false;
    std::string data;
    TDateTime modified = 0;  // UTC
    int permissions = 0644;
  };

  // A file (its folders made as needed); `modified` 0 means now.
  void AddFile(const std::string& path, const std::string& content, TDateTime modified = 0,
               int permissions = 0644);
  void AddFolder(const std::string& path);
  // Removes an entry with everything below it; nothing when it is missing.
  void Remove(const std::string& path);
  bool Exists(const std::string& path) const;
  bool IsFile(const std::string& path) const;
  bool IsFolder(const std::string& path) const;
  // A file's content; empty when there is none.
  std::string Read(const std::string& path) const;
  // -1 when the entry is missing.
  TDateTime Modified(const std::string& path) const;
  int64_t Size(const std::string& path) const;
  // Every path below `folder`, relative to it, sorted.
  std::vector<std::string> PathsBelow(const std::string& folder) const;

  void AddFault(TRemoteFault fault);
  void ClearFaults();
  // At most `n` connections at a time; a further one is refused with code
  // and text, the way a server with a client limit answers (0: no limit).
  void LimitConnections(int n, int code = 421, std::string text = "Too many connections");
  // Each transfer takes at least this long, in slices that Abort cuts short,
  // so a test can act while transfers run.
  void SetTransferDelayMs(int ms) { transfer_delay_ms_ = ms; }
  // A listing of `path` takes at least this long (0: no delay), so that
  // listings that run at once come back in a chosen order.
  void SetListDelayMs(const std::string& path, int ms);
  // Each log-on takes at least this long, like a server that is slow to
  // greet.
  void SetLogOnDelayMs(int ms) { logon_delay_ms_ = ms; }

  // Calls of `op`, on `path` when given (for Rename the old or new path).
  int Calls(TRemoteOp op, const std::string& path = "") const;
  int FailedCalls(TRemoteOp op) const;
  std::vector<TRemoteCall> CallLog() const;
  void ClearCalls();
  int Connections() const;
  // The most connections open at once since the last ClearCalls.
  int PeakConnections() const;

  // "/a//b/" -> "/a/b"; a relative path is taken from the root.
  static std::string Normalize(const std::string& path);

 private:
  friend class TMemorySession;
  using TLock = std::lock_guard<std::mutex>;

  // Records the call and returns the fault that hits it, if any (under mu_).
  const TRemoteFault* Enter(TRemoteOp op, const std::string& path, const std::string& new_path);
  void MarkFailed();
  void AddFolderLocked(const std::string& path);
  bool HasChildren(const std::string& folder) const;
  const TNode* Find(const std::string& path) const;

  mutable std::mutex mu_;
  std::map<std::string, TNode> tree_{{"/", TNode{true, "", 0, 0755}}};
  std::vector<TRemoteFault> faults_;
  std::vector<int> fault_hits_;  // matching calls seen per fault
  std::vector<TRemoteCall> calls_;
  int max_connections_ = 0, refuse_code_ = 421;
  std::string refuse_text_;
  int connections_ = 0;
  int peak_connections_ = 0;
  std::atomic<int> transfer_delay_ms_{0};
  std::atomic<int> logon_delay_ms_{0};
  std::map<std::string, int> list_delay_ms_;  // under mu_
};

// One connection to a TMemoryRemote.
class TMemorySession : public TRemoteSession {
 public:
  TMemorySession(TSessionHost& host, std::shared_ptr<TMemoryRemote> remote)
      : host_(host), remote_(std::move(remote)) {}
  ~TMemorySession() override { Disconnect(); }

  bool Connected() const override { return connected_; }
  bool Connect(std::string& home, TNetError& err) override;
  void Disconnect() override;
  void Abort() override { abort_ = true; }
  void KeepAlive() override {}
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
  // Records the call; false with `err` set when it cannot go on (no
  // connection, or a fault that hits it without moving data). `partial`
  // receives a fault that lets part of the work happen first.
  bool Begin(TRemoteOp op, const std::string& path, TNetError& err,
             const std::string& new_path = "", TRemoteFault* partial = nullptr);
  // Fails the running call with `code`/`text` (recorded as failed).
  bool Fail(TNetError& err, int code, const std::string& text);
  bool FailLocked(TNetError& err, int code, const std::string& text);  // under the tree's lock
  // Fails the running call as `fault` says, closing the connection if it does.
  bool Hit(TNetError& err, const TRemoteFault& fault);
  bool Wait(TNetError& err, int ms);  // false when aborted

  TSessionHost& host_;
  std::shared_ptr<TMemoryRemote> remote_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> abort_{false};
};

// Site settings for a profile whose server is the installed memory remote:
// they only have to pass the run's own checks, no connection reads them.
void UseMemoryRemote(TFTPSite& site);

// Installs the factory that makes every FTP component constructed from now
// on connect to `remote`, and removes it again when it goes.
class TMemoryRemoteInstall {
 public:
  explicit TMemoryRemoteInstall(std::shared_ptr<TMemoryRemote> remote);
  ~TMemoryRemoteInstall();
  TMemoryRemoteInstall(const TMemoryRemoteInstall&) = delete;
  TMemoryRemoteInstall& operator=(const TMemoryRemoteInstall&) = delete;
};

}  // namespace tw::test
