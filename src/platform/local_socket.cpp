/*
 * Carries length-prefixed messages over Unix stream sockets and runs a threaded server for them.
 * One thread waits in poll on the listening socket and on a wake pipe; each accepted connection
 * gets a thread of its own, which checks the peer's uid, runs the handler and closes the socket.
 * Those threads share the connection list and its descriptors under conns_lock_. Stop joins the
 * accept thread before it reaps the connections, so no new one can appear while the list is
 * emptied.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace tw {

namespace {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A path that fills the whole array would leave no room for the terminating zero, so it is
  // refused rather than cut.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string ErrText(int err) {
  return std::strerror(err);
}

}  // namespace

std::string LocalSocketPath(const std::string& name) {
  std::string dir = RuntimeDir();
  return dir.empty() ? std::string() : dir + name;
}

bool LocalPeerAllowed(uint32_t peer_uid, uint32_t self_uid) {
  return peer_uid == self_uid || peer_uid == 0;
}

// ---- TLocalConnection ----

bool TLocalConnection::Fail(const std::string& what, int err) {
  // An err of 0 means that the system has no reason to add, so the text stands alone.
  error_ = err ? what + ": " + ErrText(err) : what;
  return false;
}

bool TLocalConnection::Connect(const std::string& path, int timeout_ms) {
  Close();
  error_.clear();
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return Fail("unusable socket path \"" + path + "\"", 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket", errno);
  // A Unix stream connect waits under the send time-out; it is lifted again
  // afterwards so that it bounds the connect alone.
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  if (timeout_ms > 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    close(fd);
    if (err == EAGAIN) return Fail("\"" + path + "\" did not accept in time", 0);
    return Fail("cannot connect to \"" + path + "\"", err);
  }
  if (timeout_ms > 0) {
    tv = timeval{};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  fd_ = fd;
  return true;
}

void TLocalConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TLocalConnection::SetTimeout(int timeout_ms) {
  if (fd_ < 0) return;
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool TLocalConnection::WriteFrame(std::string_view payload) {
  if (fd_ < 0) return Fail("not connected", 0);
  if (payload.size() > kMaxLocalFrame) return Fail("message too large", 0);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  // Lowest byte first, whatever the byte order of the machine: a length of 300 goes out as 2c 01
  // 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame.append(payload);
  size_t sent = 0;
  while (sent < frame.size()) {
    // Without MSG_NOSIGNAL a peer that has gone would kill the process with SIGPIPE; this way it
    // is an ordinary error. send may take only part of the frame, hence the loop.
    ssize_t r = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(errno == EAGAIN ? "send timed out" : "send failed", errno == EAGAIN ? 0 : errno);
    }
    sent += static_cast<size_t>(r);
  }
  return true;
}

int TLocalConnection::ReadAll(char* buf, size_t size, bool eof_ok) {
  size_t got = 0;
  while (got < size) {
    ssize_t r = recv(fd_, buf + got, size - got, 0);
    if (r == 0) {
      // The stream may end cleanly only between frames, so the caller allows it for the header and
      // not for the payload.
      if (got == 0 && eof_ok) return 0;
      Fail("truncated frame", 0);
      return -1;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        Fail("timed out waiting for the peer", 0);
      else
        Fail("receive failed", errno);
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  return 1;
}

bool TLocalConnection::ReadFrame(std::string& payload, uint32_t max_size) {
  // Cleared first, since an empty error after a false result is how the caller tells an orderly
  // end from a failure.
  error_.clear();
  payload.clear();
  if (fd_ < 0) return Fail("not connected", 0);
  unsigned char head[4];
  int r = ReadAll(reinterpret_cast<char*>(head), sizeof(head), true);
  if (r <= 0) return false;
  const uint32_t n = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                     (static_cast<uint32_t>(head[2]) << 16) |
                     (static_cast<uint32_t>(head[3]) << 24);
  // Checked before the resize, so that a length field alone cannot make us allocate up to 4 GiB.
  if (n > max_size)
    return Fail(
        "frame of " + std::to_string(n) + " bytes exceeds the limit of " + std::to_string(max_size),
        0);
  payload.resize(n);
  if (n == 0) return true;
  return ReadAll(payload.data(), n, false) == 1;
}

bool TLocalConnection::PeerUid(uint32_t& uid) const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel recorded these credentials when the connection was made; the peer does not send
  // them itself.
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = static_cast<uint32_t>(cred.uid);
  return true;
}

// ---- TLocalServer ----

void TLocalServer::Log(const std::string& text) {
  if (OnLog) OnLog(text);
}

bool TLocalServer::Listen(const std::string& path, THandler handler) {
  Stop();
  error_.clear();
  sockaddr_un addr;
  if (!FillAddress(path, addr)) {
    error_ = "unusable socket path \"" + path + "\"";
    return false;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path counts as something that is not
  // a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error_ = "\"" + path + "\" exists and is not a socket";
      return false;
    }
    TLocalConnection probe;
    if (probe.Connect(path)) {
      error_ = "another process already serves \"" + path + "\"";
      return false;
    }
    // Nobody answers: the file is what a server that died left behind.
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = "socket: " + ErrText(errno);
    return false;
  }
  // Only our user may connect at all; the peer check is the second line.
  mode_t old_mask = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Saved before umask and close get a chance to change errno; a failing listen replaces it below.
  int err = errno;
  umask(old_mask);
  if (rc != 0 || listen(fd, 16) != 0) {
    if (rc == 0) err = errno;
    close(fd);
    error_ = "cannot listen on \"" + path + "\": " + ErrText(err);
    return false;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    err = errno;
    close(fd);
    unlink(path.c_str());
    error_ = "pipe: " + ErrText(err);
    return false;
  }
  // Remembered so that Stop can tell our socket file from one that was later put in its place.
  if (lstat(path.c_str(), &st) == 0) inode_ = st.st_ino;
  listen_fd_ = fd;
  path_ = path;
  handler_ = std::move(handler);
  // Started last, because the loop reads listen_fd_, wake_ and handler_ without a lock.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TLocalServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Log("local server: poll failed: " + ErrText(errno));
      return;
    }
    // The wake pipe comes before the listener, so a waiting client cannot delay a stop.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int cfd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        Log("local server: accept failed: " + ErrText(errno));
      continue;
    }
    // Threads that have ended are joined here, at the next accept, so they do not pile up while
    // the server runs.
    ReapFinished(false);
    auto conn = std::make_unique<TConn>();
    conn->fd = cfd;
    TConn* raw = conn.get();
    // Held until the thread object is stored: ReapFinished takes the same lock and so cannot see
    // an entry whose thread is still being assigned.
    std::lock_guard<std::mutex> guard(conns_lock_);
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void TLocalServer::Serve(TConn* conn) {
  TLocalConnection c(conn->fd);
  uint32_t uid = 0;
  const uint32_t self = static_cast<uint32_t>(geteuid());
  // A peer whose uid cannot be read is refused without asking PeerCheck.
  bool allowed = c.PeerUid(uid) && (PeerCheck ? PeerCheck(uid) : LocalPeerAllowed(uid, self));
  if (!allowed) {
    Log("local server: refused a peer of uid " + std::to_string(uid) + " on " + path_);
  } else if (handler_) {
    handler_(c);
  }
  {
    // The fd is closed under the lock so Stop never shuts down a number the
    // system has already handed to someone else.
    std::lock_guard<std::mutex> guard(conns_lock_);
    c.Close();
    conn->fd = -1;
  }
  // Set as the last step, so a reaper that sees it waits only for the thread to return.
  conn->done = true;
}

// Entries are moved out under the lock but joined after it is released, because Serve needs that
// lock to close its socket and a join inside would deadlock.
void TLocalServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<TConn>> finished;
  {
    std::lock_guard<std::mutex> guard(conns_lock_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        // Wakes a handler blocked in recv or send; the descriptor itself is left for Serve to
        // close.
        if (all && (*it)->fd >= 0) shutdown((*it)->fd, SHUT_RDWR);
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

void TLocalServer::Stop() {
  // Makes a second call, or one without a successful Listen, do nothing.
  if (listen_fd_ < 0) return;
  const char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
  // The loop polls listen_fd_ and wake_, so they are closed only after it has ended.
  if (accept_thread_.joinable()) accept_thread_.join();
  ReapFinished(true);
  close(listen_fd_);
  listen_fd_ = -1;
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  // Only our own socket file: a newer server may already have replaced it.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == inode_)
    unlink(path_.c_str());
  handler_ = nullptr;
}

}  // namespace tw
