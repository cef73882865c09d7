/*
 * Runs one TCP connection, plain or TLS, on a non-blocking descriptor. Connect, Listen or Accept
 * opens it, StartTls may then put TLS on top, and the read and write calls try the operation first
 * and go to Wait or TlsWait only when it would block. Those waits look at interrupted_, which
 * Interrupt sets from another thread, while close_mutex_ guards the descriptor against being
 * closed and shut down at once. A time-out applies to each single wait, so a long transfer goes on
 * as long as data keeps moving.
 */
#include "net/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "net/net_errors.h"
#include "net/transfer_pace.h"

namespace tw {

namespace {

// Gives an empty string for a family other than IPv4 and IPv6, such as the zeroed storage of a
// socket that was never connected.
std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  return buf;
}

bool IsNumericHost(const std::string& host) {
  unsigned char tmp[16];
  return inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
}

// Keeps the other status flags. The calls of this class rely on EAGAIN to get to Wait; on a
// blocking descriptor neither time-out nor interruption flag would be looked at.
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// OpenSSL writes with write(), which raises SIGPIPE when the peer has gone
// and so would end the whole program. Hold the signal for this thread during
// the call and take it back: the call then fails like any broken connection.
class TSigPipeGuard {
 public:
  TSigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~TSigPipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    // If the thread had SIGPIPE blocked before, a pending one may be the caller's own and is left
    // alone. Otherwise it must be taken before the old mask returns, or it would be delivered at
    // that moment.
    if (!sigismember(&old_, SIGPIPE) && sigismember(&pending, SIGPIPE)) {
      // A zero time-out only collects what is already pending and never sleeps.
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

template <class F>
auto NoSigPipe(F f) {
  TSigPipeGuard guard;
  return f();
}

// Turns off Nagle's algorithm, so that a short command goes out at once instead of waiting for the
// acknowledgement of earlier data.
void TuneSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::string OpenSslErrorText() {
  // ERR_get_error takes the oldest entry of this thread's queue; the later ones are dropped below
  // so that they cannot be blamed on the next TLS call.
  unsigned long e = ERR_get_error();
  std::string text;
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? std::string("TLS error") : text;
}

TNetSocket::~TNetSocket() {
  Close();
}

// Both addresses are stored here, and Close leaves them, so PeerAddress and LocalAddress still
// answer after the connection has ended.
void TNetSocket::Adopt(int fd) {
  fd_ = fd;
  SetNonBlocking(fd_);
  TuneSocket(fd_);
  socklen_t len = sizeof peer_;
  getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &len);
  len = sizeof local_;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  family_ = local_.ss_family;
}

bool TNetSocket::Wait(short events, int timeout_ms, TNetError& err) {
  // The deadline is fixed once, so neither EINTR nor the short slices below extend it. With
  // timeout_ms 1200 the polls last about 500, 500 and 200 ms, and then the time-out is reported.
  // Zero or less sets no limit.
  const int64_t deadline = SteadyNowMs() + timeout_ms;
  for (;;) {
    if (interrupted_) {
      err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
      return false;
    }
    int wait = -1;
    if (timeout_ms > 0) {
      const int64_t left = deadline - SteadyNowMs();
      if (left <= 0) {
        err.Set(ftpeTimeout, FtpErrorText(ftpeTimeout));
        return false;
      }
      wait = int(left);
    }
    // Wake at least every half second so an interruption of a socket that
    // never saw shutdown() (a listening one on some systems) is noticed.
    if (wait < 0 || wait > 500) wait = 500;
    pollfd p{fd_, events, 0};
    int r = poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      err.Set(ftpeConnectionLost, std::strerror(errno));
      return false;
    }
    if (r == 0) continue;
    // Interrupt's shutdown makes the descriptor ready too, so the flag is checked again before
    // readiness is reported.
    if (interrupted_) {
      err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
      return false;
    }
    return true;  // readiness, hang-up or error: the next call finds out
  }
}

// Tries each resolved address in turn, with the full time-out for each: two silent addresses at
// 10000 ms can take 20 seconds. When all fail, the text comes from the last failure.
bool TNetSocket::Connect(const std::string& host, uint16_t port, int timeout_ms, TNetError& err) {
  Close();
  // Clears an interruption left from earlier use; without this the first Wait would fail at once.
  interrupted_ = false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    err.Set(ftpeConnectFailed, "Cannot resolve " + host + ": " + gai_strerror(rc));
    return false;
  }
  std::string last = "no address";
  int last_code = ftpeConnectFailed;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    SetNonBlocking(fd);
    {
      // The descriptor is published before connect() so that Interrupt can already reach an
      // attempt in progress.
      std::lock_guard<std::mutex> lock(close_mutex_);
      fd_ = fd;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is fetched after the
    // wait.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      Close();
      continue;
    }
    TNetError werr;
    if (!Wait(POLLOUT, timeout_ms, werr)) {
      last = werr.text;
      last_code = werr.code == ftpeAborted   ? ftpeAborted
                  : werr.code == ftpeTimeout ? ftpeTimeout
                                             : ftpeConnectFailed;
      Close();
      // An abort is meant for the whole call, so the remaining addresses are not tried.
      if (last_code == ftpeAborted) break;
      continue;
    }
    // A failed connect makes the socket writable as well; only SO_ERROR tells success from
    // refusal.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      last = std::strerror(so_error);
      last_code = ftpeConnectFailed;
      Close();
      continue;
    }
    freeaddrinfo(res);
    Adopt(fd);
    return true;
  }
  freeaddrinfo(res);
  err.Set(last_code, "Cannot connect to " + host + ":" + service + ": " + last);
  return false;
}

bool TNetSocket::Listen(const TNetSocket& like, int min_port, int max_port, TNetError& err) {
  Close();
  interrupted_ = false;
  int fd = socket(like.local_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err.Set(ftpeDataConnection, std::strerror(errno));
    return false;
  }
  // Copies the other socket's whole local address, its port included, so set_port must run before
  // each bind.
  sockaddr_storage addr = like.local_;
  socklen_t addr_len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  auto set_port = [&](uint16_t p) {
    if (addr.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(p);
    else
      reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(p);
  };
  bool bound = false;
  // A range that is unset, reversed or beyond 65535 falls to the branch that lets the system
  // choose.
  if (min_port > 0 && max_port >= min_port && max_port <= 65535) {
    // Start at a random port of the range so that parallel connections do
    // not all fight for its first port.
    int span = max_port - min_port + 1;
    std::random_device rd;
    int start = int(rd() % unsigned(span));
    for (int i = 0; i < span && !bound; ++i) {
      // Wraps round so that each port is tried at most once: for 50000 to 50009 and start 7 the
      // order is 50007, 50008, 50009, then 50000 up to 50006.
      set_port(uint16_t(min_port + (start + i) % span));
      bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0;
    }
  } else {
    set_port(0);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0;
  }
  if (!bound || listen(fd, 1) != 0) {
    err.Set(ftpeDataConnection,
            std::string("Cannot listen for the data connection: ") + std::strerror(errno));
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(close_mutex_);
  fd_ = fd;
  SetNonBlocking(fd_);
  // Reads the address back because after a bind to port 0 only the system knows the port, which
  // LocalPort then returns.
  socklen_t len = sizeof local_;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  family_ = local_.ss_family;
  return true;
}

bool TNetSocket::Accept(TNetSocket& out, int timeout_ms, TNetError& err) {
  for (;;) {
    if (!Wait(POLLIN, timeout_ms, err)) {
      if (err.code == ftpeTimeout)
        err.Set(ftpeDataConnection, "The server did not open the data connection");
      return false;
    }
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Close takes out.close_mutex_ itself, and std::mutex is not recursive, so it must finish
      // before the lock below.
      out.Close();
      out.interrupted_ = false;
      std::lock_guard<std::mutex> lock(out.close_mutex_);
      out.Adopt(fd);
      return true;
    }
    // The pending connection can vanish between poll and accept4; wait for another, with a fresh
    // time-out.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    err.Set(ftpeDataConnection, std::strerror(errno));
    return false;
  }
}

// Sorts out a failed TLS call: true means the descriptor is ready and the same call should be
// repeated, false means err is set.
bool TNetSocket::TlsWait(int ssl_result, int timeout_ms, TNetError& err, const char* what) {
  int e = SSL_get_error(ssl_, ssl_result);
  // The direction comes from OpenSSL and not from the caller, since a TLS read may need to send
  // and a write may need to receive.
  if (e == SSL_ERROR_WANT_READ) return Wait(POLLIN, timeout_ms, err);
  if (e == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT, timeout_ms, err);
  if (interrupted_) {
    err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
    return false;
  }
  if (e == SSL_ERROR_ZERO_RETURN) {
    err.Set(ftpeConnectionLost, FtpErrorText(ftpeConnectionLost));
    return false;
  }
  std::string detail = e == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : OpenSslErrorText();
  err.Set(ftpeTlsFailed, std::string(what) + ": " + detail);
  return false;
}

bool TNetSocket::StartTls(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* reuse, int timeout_ms,
                          TNetError& err) {
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    err.Set(ftpeTlsFailed, OpenSslErrorText());
    return false;
  }
  SSL_set_fd(ssl_, fd_);
  // The server name extension carries host names only, not literal addresses.
  if (!sni.empty() && !IsNumericHost(sni)) SSL_set_tlsext_host_name(ssl_, sni.c_str());
  // Has to come before SSL_connect. The server may decline the session, and a full handshake
  // follows then.
  if (reuse) SSL_set_session(ssl_, reuse);
  for (;;) {
    int r = NoSigPipe([&] { return SSL_connect(ssl_); });
    if (r == 1) return true;
    if (!TlsWait(r, timeout_ms, err, "TLS handshake failed")) {
      if (err.code == ftpeConnectionLost)
        err.Set(ftpeTlsFailed, "TLS handshake failed: connection closed");
      return false;
    }
  }
}

long TNetSocket::Read(char* buf, size_t len, int timeout_ms, TNetError& err) {
  if (fd_ < 0) {
    err.Set(ftpeNotConnected, FtpErrorText(ftpeNotConnected));
    return -1;
  }
  for (;;) {
    if (interrupted_) {
      err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
      return -1;
    }
    if (ssl_) {
      // SSL_get_error also looks at this thread's error queue, so an old entry would make a mere
      // "try again" look like a failure.
      ERR_clear_error();
      int r = NoSigPipe([&] { return SSL_read(ssl_, buf, int(len > 1 << 30 ? 1 << 30 : len)); });
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && !interrupted_)
        return 0;  // EOF without close_notify
      if (!TlsWait(r, timeout_ms, err, "TLS read failed")) return -1;
      continue;
    }
    ssize_t r = ::recv(fd_, buf, len, 0);
    if (r >= 0) {
      // Interrupt's shutdown makes recv return 0 as well; without this check an aborted transfer
      // would pass for a complete one.
      if (r == 0 && interrupted_) {
        err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
        return -1;
      }
      return long(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Wait(POLLIN, timeout_ms, err)) return -1;
      continue;
    }
    err.Set(ftpeConnectionLost, std::strerror(errno));
    return -1;
  }
}

bool TNetSocket::WriteAll(const char* data, size_t len, int timeout_ms, TNetError& err) {
  if (fd_ < 0) {
    err.Set(ftpeNotConnected, FtpErrorText(ftpeNotConnected));
    return false;
  }
  while (len > 0) {
    if (interrupted_) {
      err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
      return false;
    }
    if (ssl_) {
      ERR_clear_error();
      int r = NoSigPipe([&] { return SSL_write(ssl_, data, int(len > 1 << 30 ? 1 << 30 : len)); });
      if (r > 0) {
        data += r;
        len -= size_t(r);
        continue;
      }
      // data and len stay unchanged for the retry, as OpenSSL expects the same buffer when a write
      // is repeated.
      if (!TlsWait(r, timeout_ms, err, "TLS write failed")) return false;
      continue;
    }
    ssize_t r = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (r > 0) {
      data += r;
      len -= size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(POLLOUT, timeout_ms, err)) return false;
      continue;
    }
    err.Set(ftpeConnectionLost, r < 0 ? std::strerror(errno) : "connection closed");
    return false;
  }
  return true;
}

long TNetSocket::SendFromFile(int in_fd, int64_t& offset, size_t count, int timeout_ms,
                              TNetError& err) {
  if (fd_ < 0) {
    err.Set(ftpeNotConnected, FtpErrorText(ftpeNotConnected));
    return -1;
  }
  if (ssl_) {
    err.Set(ftpeNotSupported, "TLS data cannot be sent from the file");
    return -1;
  }
  for (;;) {
    if (interrupted_) {
      err.Set(ftpeAborted, FtpErrorText(ftpeAborted));
      return -1;
    }
    // sendfile advances this copy and leaves the file position of in_fd alone; the caller's offset
    // moves only on success. A return below count is normal, and the caller goes on from the new
    // offset.
    off_t off = off_t(offset);
    ssize_t r = NoSigPipe([&] { return ::sendfile(fd_, in_fd, &off, count); });
    if (r >= 0) {
      offset = int64_t(off);
      return long(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Wait(POLLOUT, timeout_ms, err)) return -1;
      continue;
    }
    const int e = errno;
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)
      err.Set(ftpeNotSupported, std::strerror(e));
    else if (e == EIO || e == EOVERFLOW || e == ENOMEM)
      err.Set(ftpeLocalFile, std::strerror(e));
    else
      err.Set(ftpeConnectionLost, std::strerror(e));
    return -1;
  }
}

bool TNetSocket::FinishSending(int timeout_ms, TNetError& err) {
  if (fd_ < 0) {
    err.Set(ftpeNotConnected, FtpErrorText(ftpeNotConnected));
    return false;
  }
  if (ssl_) {
    ERR_clear_error();
    NoSigPipe([&] { return SSL_shutdown(ssl_); });
  }
  ::shutdown(fd_, SHUT_WR);
  // Whatever still arrives is discarded; only the end of data matters, and each chunk starts the
  // time-out anew.
  char buf[4096];
  for (;;) {
    long n = Read(buf, sizeof buf, timeout_ms, err);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

void TNetSocket::Close() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (ssl_) {
    // After an interruption the socket is already shut down, and after FinishSending the
    // close_notify has gone out, so neither case sends one here.
    if (fd_ >= 0 && !interrupted_ && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN))
      NoSigPipe([&] { return SSL_shutdown(ssl_); });  // one close_notify, no wait for the peer's
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TNetSocket::Interrupt() {
  // Set before the shutdown, so that a call it wakes finds the flag and reports ftpeAborted rather
  // than a lost connection.
  interrupted_ = true;
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int TNetSocket::Release() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (fd_ < 0 || ssl_ || interrupted_) return -1;
  int fd = fd_;
  // Clearing fd_ passes on ownership: the destructor's Close then leaves the descriptor open.
  fd_ = -1;
  return fd;
}

std::string TNetSocket::PeerAddress() const {
  return AddressText(peer_);
}
std::string TNetSocket::LocalAddress() const {
  return AddressText(local_);
}
uint16_t TNetSocket::LocalPort() const {
  if (local_.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(local_).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(local_).sin_port);
}

}  // namespace tw
