#pragma once
// Local channels between our own processes: Unix domain stream sockets in
// the runtime folder carrying framed messages (a 32-bit little-endian
// length, then that many bytes). A server talks only to peers of its own
// user or root, so another account on the machine can neither feed the
// window nor read what a run reports.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tw {

// Anything larger is taken for a broken or hostile peer: no message of ours
// comes near it, and a reader must not allocate what a length field claims.
constexpr uint32_t kMaxLocalFrame = 1u << 20;

// Where the channel of that name lives ("" when the runtime folder cannot
// be used).
std::string LocalSocketPath(const std::string& name);

// Whether a peer running as peer_uid may talk to a server running as
// self_uid.
bool LocalPeerAllowed(uint32_t peer_uid, uint32_t self_uid);

// One end of a connection. Not shared between threads.
class TLocalConnection {
 public:
  explicit TLocalConnection(int fd = -1) : fd_(fd) {}
  ~TLocalConnection() { Close(); }
  TLocalConnection(const TLocalConnection&) = delete;
  TLocalConnection& operator=(const TLocalConnection&) = delete;

  // timeout_ms > 0 bounds the wait for a server that is alive but does not
  // accept (stopped, or its queue full); 0 waits as long as it takes.
  bool Connect(const std::string& path, int timeout_ms = 0);
  bool Connected() const { return fd_ >= 0; }
  void Close();
  // Send and receive time-outs; 0 waits as long as it takes.
  void SetTimeout(int timeout_ms);
  bool WriteFrame(std::string_view payload);
  // False at the peer's orderly end (LastError empty) or when the frame is
  // cut off, too large or late (LastError says which). After a failure the
  // stream is out of step: close it.
  bool ReadFrame(std::string& payload, uint32_t max_size = kMaxLocalFrame);
  // The uid of the process at the other end.
  bool PeerUid(uint32_t& uid) const;
  const std::string& LastError() const { return error_; }
  int Fd() const { return fd_; }

 private:
  bool Fail(const std::string& what, int err);
  // 1 all read, 0 end of stream before any byte, -1 failure (error set).
  int ReadAll(char* buf, size_t size, bool eof_ok);

  int fd_ = -1;
  std::string error_;
};

// Accepts connections on a socket path and gives each permitted peer its
// own thread running the handler; the handler returns when it is done with
// the connection (which is then closed).
class TLocalServer {
 public:
  using THandler = std::function<void(TLocalConnection& conn)>;
  using TLogEvent = std::function<void(const std::string& text)>;
  // Decides about a peer's uid; replaceable so tests can play another user.
  using TPeerCheck = std::function<bool(uint32_t peer_uid)>;

  TLocalServer() = default;
  ~TLocalServer() { Stop(); }
  TLocalServer(const TLocalServer&) = delete;
  TLocalServer& operator=(const TLocalServer&) = delete;

  // Fails when another server already listens on path; a socket file left
  // by a server that died is replaced.
  bool Listen(const std::string& path, THandler handler);
  // Closes the listener and every open connection and waits for their
  // threads. Must not be called from a handler.
  void Stop();
  bool Listening() const { return listen_fd_ >= 0; }
  const std::string& Path() const { return path_; }
  const std::string& LastError() const { return error_; }

  TLogEvent OnLog;
  TPeerCheck PeerCheck;

 private:
  struct TConn {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(TConn* conn);
  void Log(const std::string& text);
  void ReapFinished(bool all);

  THandler handler_;
  std::string path_;
  std::string error_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint64_t inode_ = 0;
  std::thread accept_thread_;
  std::mutex conns_lock_;
  std::list<std::unique_ptr<TConn>> conns_;
};

}  // namespace tw
