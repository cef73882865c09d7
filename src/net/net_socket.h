#pragma once
// A TCP connection with optional TLS, used for the FTP control and data
// channels. Every wait is bounded by a time-out (0 = none) and can be cut
// short from another thread with Interrupt(), which is how Abort works.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tw {

struct TNetError {
  int code = 0;
  std::string text;
  void Set(int c, std::string t) {
    code = c;
    text = std::move(t);
  }
};

class TNetSocket {
 public:
  TNetSocket() = default;
  ~TNetSocket();
  TNetSocket(const TNetSocket&) = delete;
  TNetSocket& operator=(const TNetSocket&) = delete;

  bool Connect(const std::string& host, uint16_t port, int timeout_ms, TNetError& err);
  // Listens on the address family and local address of `like` (the control
  // connection), at a port from [min_port, max_port] or any when 0.
  bool Listen(const TNetSocket& like, int min_port, int max_port, TNetError& err);
  bool Accept(TNetSocket& out, int timeout_ms, TNetError& err);
  // Client-side TLS on the connected socket. `reuse` (may be null) is a
  // session to resume; `sni` is sent unless it is an address.
  bool StartTls(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* reuse, int timeout_ms,
                TNetError& err);

  // >0 bytes read, 0 orderly end of data, -1 failure (err set).
  long Read(char* buf, size_t len, int timeout_ms, TNetError& err);
  bool WriteAll(const char* data, size_t len, int timeout_ms, TNetError& err);
  // Up to `count` bytes of the file `in_fd` from `offset` on (moved past
  // what was sent), with no copy through this process; plain TCP only.
  // >0 bytes sent, 0 at the file's end, -1 failure (err set): ftpeLocalFile
  // when the file cannot be read, ftpeNotSupported when the system cannot
  // send this file this way (nothing was sent then).
  long SendFromFile(int in_fd, int64_t& offset, size_t count, int timeout_ms, TNetError& err);
  // End of an upload: sends the TLS close_notify and the TCP end of data,
  // then reads until the peer closes. The peer has then taken every byte.
  bool FinishSending(int timeout_ms, TNetError& err);
  // Sends the TLS close_notify (when TLS is on and not sent yet) and closes.
  void Close();
  // Thread-safe: wakes any wait of this socket; the waiting call fails.
  void Interrupt();
  // Hands the connected descriptor (non-blocking) to the caller, who closes
  // it from then on; the socket is closed afterwards. -1 when it is not open,
  // was interrupted, or runs TLS, whose state cannot go along with it.
  int Release();

  bool IsOpen() const { return fd_ >= 0; }
  bool IsTls() const { return ssl_ != nullptr; }
  SSL* Ssl() const { return ssl_; }
  int Family() const { return family_; }
  std::string PeerAddress() const;  // numeric
  std::string LocalAddress() const;
  uint16_t LocalPort() const;
  bool Interrupted() const { return interrupted_.load(); }

 private:
  // Waits for the descriptor; false on time-out, interruption or error.
  bool Wait(short events, int timeout_ms, TNetError& err);
  bool TlsWait(int ssl_result, int timeout_ms, TNetError& err, const char* what);
  void Adopt(int fd);

  int fd_ = -1;
  int family_ = 0;
  SSL* ssl_ = nullptr;
  sockaddr_storage peer_{};
  sockaddr_storage local_{};
  std::atomic<bool> interrupted_{false};
  std::mutex close_mutex_;
};

// Last OpenSSL error queue entry as text (and clears the queue).
std::string OpenSslErrorText();

}  // namespace tw
