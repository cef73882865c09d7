// A TCP relay on 127.0.0.1 that delays every byte by a fixed time in each
// direction, so whole-run comparisons can be measured as over a slow link
// (this kernel has no netem). Bandwidth is not limited: bytes are held for
// the delay, not paced. A listening port maps to the same or another port
// of a target address, one port or a whole range at once, which covers FTP
// passive ports when the server advertises 127.0.0.1 and listens elsewhere.
//
//   latency_relay --delay-ms 20 --map 2121=127.0.0.2:2121
//                 --map 50000-50099=127.0.0.2   (same ports on the target)
//
// The TCP handshake itself is not delayed (a user-space relay cannot hold
// a SYN), so a new connection costs no round trip of its own; everything
// said over it does.
//
// One thread, epoll, non-blocking sockets. Each direction keeps at most
// kMaxHeld bytes in flight so a fast sender meets back-pressure as it
// would on a real link's window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxHeld = 4 * 1024 * 1024;

struct TChunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed its side
  size_t sent = 0;
};

struct TConn;

// One direction: bytes read from `from` wait in `held` until due, then go
// to `to`.
struct TPipe {
  int from = -1, to = -1;
  std::deque<TChunk> held;
  size_t held_bytes = 0;
  bool read_done = false;   // EOF or error seen on `from`
  bool write_done = false;  // EOF passed on, or `to` failed
};

struct TConn {
  int a = -1, b = -1;  // a: the accepted client, b: the target
  bool connected = false;
  // Whether each socket is in the epoll set. A socket with nothing to wait
  // for leaves it, or a hang-up would be reported again and again while
  // the last bytes wait out their delay.
  bool watched_a = false, watched_b = false;
  TPipe up, down;  // up: a -> b, down: b -> a
};

struct TMapping {
  int listen_fd;
  sockaddr_in target;
};

int g_epoll = -1;
std::chrono::milliseconds g_delay{0};
std::map<int, TMapping> g_listeners;
std::map<int, std::shared_ptr<TConn>> g_conns;  // by either fd

void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void Watch(int fd, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(g_epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) Die("epoll_ctl");
}

bool ParseAddress(const std::string& host, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

void Listen(int port, const sockaddr_in& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  ParseAddress("127.0.0.1", port, addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "latency_relay: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    std::exit(1);
  }
  if (listen(fd, 128) != 0) Die("listen");
  SetNonBlocking(fd);
  g_listeners[fd] = TMapping{fd, target};
  Watch(fd, EPOLLIN, true);
}

// "P=HOST:Q" or "P1-P2=HOST" (the same ports on HOST).
void AddMapping(const std::string& spec) {
  size_t eq = spec.find('=');
  if (eq == std::string::npos) {
    std::fprintf(stderr, "latency_relay: bad --map %s\n", spec.c_str());
    std::exit(2);
  }
  std::string ports = spec.substr(0, eq), dest = spec.substr(eq + 1);
  size_t dash = ports.find('-');
  int first = std::atoi(ports.c_str());
  int last = dash == std::string::npos ? first : std::atoi(ports.c_str() + dash + 1);
  size_t colon = dest.find(':');
  std::string host = dest.substr(0, colon);
  for (int p = first; p <= last && p > 0; ++p) {
    int to_port = colon == std::string::npos ? p : std::atoi(dest.c_str() + colon + 1);
    sockaddr_in target;
    if (!ParseAddress(host, to_port, target) ||
        (dash != std::string::npos && colon != std::string::npos)) {
      std::fprintf(stderr, "latency_relay: bad --map %s\n", spec.c_str());
      std::exit(2);
    }
    Listen(p, target);
  }
}

void Close(const std::shared_ptr<TConn>& c) {
  for (int fd : {c->a, c->b}) {
    if (fd < 0) continue;
    close(fd);  // leaves the epoll set with it
    g_conns.erase(fd);
  }
  c->a = c->b = -1;
}

// Which events each socket needs now: reading while its pipe has room,
// writing while a due chunk waits (the timer covers chunks not yet due).
void Rearm(const std::shared_ptr<TConn>& c) {
  auto events_for = [&](int fd, TPipe& out, TPipe& in) {
    uint32_t ev = 0;
    if (!out.read_done && out.held_bytes < kMaxHeld && c->connected) ev |= EPOLLIN;
    if (fd == c->b && !c->connected) ev |= EPOLLOUT;
    if (!in.held.empty() && in.held.front().due <= Clock::now() && !in.write_done) ev |= EPOLLOUT;
    return ev;
  };
  auto apply = [](int fd, uint32_t ev, bool& watched) {
    if (ev == 0) {
      if (watched) epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
      watched = false;
      return;
    }
    Watch(fd, ev, !watched);
    watched = true;
  };
  apply(c->a, events_for(c->a, c->up, c->down), c->watched_a);
  apply(c->b, events_for(c->b, c->down, c->up), c->watched_b);
}

void ReadInto(TPipe& p) {
  char buf[kChunk];
  while (!p.read_done && p.held_bytes < kMaxHeld) {
    ssize_t n = read(p.from, buf, sizeof buf);
    if (n > 0) {
      p.held.push_back(TChunk{Clock::now() + g_delay, std::string(buf, size_t(n))});
      p.held_bytes += size_t(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      p.read_done = true;
      p.held.push_back(TChunk{Clock::now() + g_delay, {}});
    } else if (errno == EAGAIN) {
      break;
    }
  }
}

void Deliver(TPipe& p) {
  auto now = Clock::now();
  while (!p.write_done && !p.held.empty() && p.held.front().due <= now) {
    TChunk& ch = p.held.front();
    if (ch.bytes.empty()) {
      shutdown(p.to, SHUT_WR);
      p.write_done = true;
      p.held.pop_front();
      break;
    }
    ssize_t n = write(p.to, ch.bytes.data() + ch.sent, ch.bytes.size() - ch.sent);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      p.write_done = true;  // the receiver is gone; drop what is held
      p.held.clear();
      p.held_bytes = 0;
      return;
    }
    ch.sent += size_t(n);
    if (ch.sent < ch.bytes.size()) return;
    p.held_bytes -= ch.bytes.size();
    p.held.pop_front();
  }
}

void Accept(const TMapping& m) {
  for (;;) {
    int a = accept4(m.listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (a < 0) return;
    int b = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (b < 0) Die("socket");
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(b, reinterpret_cast<const sockaddr*>(&m.target), sizeof m.target);
    if (rc != 0 && errno != EINPROGRESS) {
      close(a);
      close(b);
      continue;
    }
    auto c = std::make_shared<TConn>();
    c->a = a;
    c->b = b;
    c->up.from = a;
    c->up.to = b;
    c->down.from = b;
    c->down.to = a;
    g_conns[a] = c;
    g_conns[b] = c;
    Watch(b, EPOLLOUT, true);
    c->watched_b = true;
  }
}

void Service(const std::shared_ptr<TConn>& c) {
  if (!c->connected) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->b, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == EINPROGRESS) return;
    if (err != 0) {
      Close(c);
      return;
    }
    c->connected = true;
  }
  ReadInto(c->up);
  ReadInto(c->down);
  Deliver(c->up);
  Deliver(c->down);
  bool up_over = c->up.write_done || (c->up.read_done && c->up.held.empty());
  bool down_over = c->down.write_done || (c->down.read_done && c->down.held.empty());
  if (up_over && down_over) {
    Close(c);
    return;
  }
  Rearm(c);
}

int NextTimeoutMs() {
  auto next = Clock::time_point::max();
  for (auto& [fd, c] : g_conns) {
    for (TPipe* p : {&c->up, &c->down})
      if (!p->held.empty() && !p->write_done) next = std::min(next, p->held.front().due);
  }
  if (next == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  return ms < 0 ? 0 : int(ms) + 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  g_epoll = epoll_create1(0);
  if (g_epoll < 0) Die("epoll_create1");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--delay-ms" && i + 1 < argc) {
      g_delay = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--map" && i + 1 < argc) {
      AddMapping(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: latency_relay --delay-ms MS --map PORT=HOST:PORT "
                   "[--map FIRST-LAST=HOST ...]\n");
      return 2;
    }
  }
  if (g_listeners.empty()) {
    std::fprintf(stderr, "latency_relay: nothing to relay (no --map)\n");
    return 2;
  }
  std::vector<epoll_event> events(256);
  for (;;) {
    int n = epoll_wait(g_epoll, events.data(), int(events.size()), NextTimeoutMs());
    if (n < 0 && errno != EINTR) Die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (auto l = g_listeners.find(fd); l != g_listeners.end()) {
        Accept(l->second);
      } else if (auto c = g_conns.find(fd); c != g_conns.end()) {
        auto conn = c->second;  // Service may erase the map entry
        Service(conn);
      }
    }
    // Chunks that fell due while nothing happened on their sockets.
    std::vector<std::shared_ptr<TConn>> due;
    auto now = Clock::now();
    for (auto& [fd, c] : g_conns)
      if (fd == c->a)
        for (TPipe* p : {&c->up, &c->down})
          if (!p->held.empty() && p->held.front().due <= now) {
            due.push_back(c);
            break;
          }
    for (auto& c : due)
      if (c->a >= 0) Service(c);
  }
}
