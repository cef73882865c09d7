// The FTP component through proxies to the real ProFTPD: SOCKS and FTP
// proxies scripted here, tinyproxy for HTTP CONNECT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/str_utils.h"
#include "net/ftp_component.h"
#include "net/net_errors.h"
#include "net/net_proxy.h"
#include "net/tls_trust.h"
#include "proftpd_server.h"
#include "sshd_server.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// The scripted TLS proxy answers through OpenSSL, whose writes raise SIGPIPE
// when the client under test has already hung up; that must not kill the
// test program (the product guards its own writes).
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

using test::ProftpdServer;
using test::ReadAll;
using test::SshdServer;
using test::TempDir;
using test::WriteAll;

int ConnectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool ReadN(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, static_cast<char*>(buf) + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool ReadZ(int fd, std::string& out) {
  char c;
  while (ReadN(fd, &c, 1)) {
    if (c == 0) return true;
    out += c;
  }
  return false;
}

bool ReadLine(int fd, std::string& out) {
  out.clear();
  char c;
  while (ReadN(fd, &c, 1)) {
    if (c == '\n') {
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return true;
    }
    out += c;
  }
  return false;
}

void Send(int fd, const std::string& s) {
  send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Copies both ways until both sides have ended, passing each end of data on
// (an upload's end is how the server knows the file is complete). `tap`
// sees what goes from a to b.
void Relay(int a, int b, const std::function<void(const char*, size_t)>& tap = nullptr) {
  bool open_a = true, open_b = true;
  char buf[65536];
  while (open_a || open_b) {
    pollfd p[2] = {{open_a ? a : -1, POLLIN, 0}, {open_b ? b : -1, POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        shutdown(to, SHUT_WR);
        (i == 0 ? open_a : open_b) = false;
        continue;
      }
      if (i == 0 && tap) tap(buf, size_t(n));
      if (send(to, buf, size_t(n), MSG_NOSIGNAL) != n) {
        return;
      }
    }
  }
}

// A proxy on 127.0.0.1 that speaks one protocol, connects onward to the
// target the client names and relays. It records what the client sent.
class ScriptedProxy {
 public:
  enum TMode { pmSocks, pmRelay, pmFtp, pmFtpTls, pmSilent };

  ScriptedProxy(TMode mode, int ftp_type = 0) : mode_(mode), ftp_type_(ftp_type) {
    listen_fd_ = ListenLoopback(port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedProxy() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    for (int fd : fds_) close(fd);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // What an FTP proxy passed on from the client once it relayed.
  std::string Relayed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return relayed_;
  }

  // Settings of the scripted behaviour.
  std::string need_user, need_password;  // SOCKS5 and FTP proxy log-on
  int relay_port = 0;                    // pmRelay target
  bool refuse = false;                   // SOCKS: refuse every request
  std::string tls_cert, tls_key;         // pmFtpTls: the proxy's own certificate

 private:
  void AcceptLoop() {
    while (!stop_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      handlers_.emplace_back([this, fd] { Handle(fd); });
    }
  }

  void Record(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(s);
  }

  int Upstream(const std::string& host, int port) {
    int fd = ConnectTcp(host, port);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
    }
    return fd;
  }

  void Handle(int fd) {
    switch (mode_) {
      case pmSocks:
        return HandleSocks(fd);
      case pmRelay:
        if (int up = Upstream("127.0.0.1", relay_port); up >= 0) Relay(fd, up);
        return;
      case pmFtp:
        return HandleFtp(fd);
      case pmFtpTls:
        return HandleFtpTls(fd);
      case pmSilent: {
        char c;
        recv(fd, &c, 1, 0);  // until the client gives up
        return;
      }
    }
  }

  void HandleSocks(int fd) {
    unsigned char v;
    if (!ReadN(fd, &v, 1)) return;
    std::string host;
    uint16_t port = 0;
    if (v == 4) {
      unsigned char h[7];
      std::string user;
      if (!ReadN(fd, h, 7) || !ReadZ(fd, user)) return;
      port = uint16_t(h[1] << 8 | h[2]);
      char ip[16];
      inet_ntop(AF_INET, h + 3, ip, sizeof ip);
      host = ip;
      if (h[3] == 0 && h[4] == 0 && h[5] == 0 && h[6] != 0) host.clear();
      if (h[3] == 0 && h[4] == 0 && h[5] == 0 && h[6] != 0 && !ReadZ(fd, host)) return;
      Record("socks4 " + host + " user=" + user);
      int up = refuse ? -1 : Upstream(host, port);
      unsigned char rep[8] = {0, uint8_t(up >= 0 ? 90 : 91), 0, 0, 0, 0, 0, 0};
      send(fd, rep, 8, MSG_NOSIGNAL);
      if (up >= 0) Relay(fd, up);
      return;
    }
    unsigned char n;
    if (v != 5 || !ReadN(fd, &n, 1)) return;
    std::string methods(n, '\0');
    if (!ReadN(fd, methods.data(), n)) return;
    unsigned char want = need_user.empty() ? 0 : 2;
    unsigned char choice[2] = {
        5, uint8_t(methods.find(char(want)) != std::string::npos ? want : 0xff)};
    send(fd, choice, 2, MSG_NOSIGNAL);
    if (choice[1] == 0xff) return;
    if (want == 2) {
      unsigned char ver, len;
      std::string user, pass;
      if (!ReadN(fd, &ver, 1) || !ReadN(fd, &len, 1)) return;
      user.resize(len);
      if (!ReadN(fd, user.data(), len) || !ReadN(fd, &len, 1)) return;
      pass.resize(len);
      if (!ReadN(fd, pass.data(), len)) return;
      bool ok = user == need_user && pass == need_password;
      unsigned char st[2] = {1, uint8_t(ok ? 0 : 1)};
      send(fd, st, 2, MSG_NOSIGNAL);
      if (!ok) return;
    }
    unsigned char req[4];
    if (!ReadN(fd, req, 4)) return;
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!ReadN(fd, ip, 4)) return;
      char text[16];
      inet_ntop(AF_INET, ip, text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      unsigned char len;
      if (!ReadN(fd, &len, 1)) return;
      host.resize(len);
      if (!ReadN(fd, host.data(), len)) return;
    } else {
      return;
    }
    unsigned char p[2];
    if (!ReadN(fd, p, 2)) return;
    port = uint16_t(p[0] << 8 | p[1]);
    Record("socks5 " + host);
    int up = refuse ? -1 : Upstream(host, port);
    // A domain-name bound address: the client must read its length byte.
    unsigned char rep[] = {5, uint8_t(up >= 0 ? 0 : 5), 0, 3, 4, 'h', 'o', 's', 't', 0, 21};
    send(fd, rep, sizeof rep, MSG_NOSIGNAL);
    if (up >= 0) Relay(fd, up);
  }

  // An FTP proxy: the proxy's own log-on, then the target from SITE, OPEN or
  // USER user@host:port; type 103 asks for the proxy password by ACCT.
  // An FTP proxy that takes AUTH TLS itself: it records the first command
  // that arrives inside TLS and goes no further.
  void HandleFtpTls(int fd) {
    Send(fd, "220 Proxy ready\r\n");
    std::string line;
    if (!ReadLine(fd, line)) return;
    Record(line);
    if (line != "AUTH TLS") return Send(fd, "530 TLS first\r\n");
    Send(fd, "234 Proceed\r\n");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    if (SSL_CTX_use_certificate_file(ctx, tls_cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, tls_key.c_str(), SSL_FILETYPE_PEM) == 1) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
    }
    if (ssl && SSL_accept(ssl) == 1) {
      std::string got;
      char c;
      while (SSL_read(ssl, &c, 1) == 1 && c != '\n') got += c;
      if (!got.empty() && got.back() == '\r') got.pop_back();
      if (!got.empty()) Record("in TLS: " + got);
      const char reply[] = "530 No onward connections today\r\n";
      SSL_write(ssl, reply, int(sizeof reply - 1));
      SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  void RelayFtp(int fd, int up) {
    Relay(fd, up, [this](const char* p, size_t n) {
      std::lock_guard<std::mutex> lock(mutex_);
      relayed_.append(p, n);
    });
  }

  void HandleFtp(int fd) {
    Send(fd, "220 Proxy ready\r\n");
    std::string line, reply;
    bool proxy_user_ok = false, logged_on = need_user.empty();
    int up = -1;
    auto open = [&](const std::string& target) {
      size_t colon = target.rfind(':');
      up = Upstream(target.substr(0, colon), std::atoi(target.c_str() + colon + 1));
      return up >= 0 && ReadLine(up, reply);  // the server's banner
    };
    while (ReadLine(fd, line)) {
      Record(line);
      std::string verb = UpperCase(line.substr(0, 4));
      std::string arg = line.size() > 5 ? line.substr(5) : "";
      if (up < 0 && !logged_on && verb == "USER") {
        proxy_user_ok = arg == need_user;
        Send(fd, "331 Proxy password\r\n");
      } else if (up < 0 && !logged_on && verb == "PASS") {
        logged_on = proxy_user_ok && arg == need_password;
        Send(fd, logged_on ? "230 Proxy log-on ok\r\n" : "530 Proxy log-on refused\r\n");
      } else if (up < 0 && !logged_on) {
        Send(fd, "530 Log on to the proxy first\r\n");
      } else if (up < 0 && (verb == "SITE" || verb == "OPEN")) {
        if (!open(arg)) return Send(fd, "421 Cannot reach " + arg + "\r\n");
        Send(fd, "220 Connected to " + arg + "\r\n");
        return RelayFtp(fd, up);
      } else if (up < 0 && verb == "USER") {
        size_t at = arg.rfind('@');
        if (at == std::string::npos || !open(arg.substr(at + 1)))
          return Send(fd, "421 Cannot reach the target\r\n");
        Send(up, "USER " + arg.substr(0, at) + "\r\n");
        if (ftp_type_ != ptFtpUserAcct) return RelayFtp(fd, up);
        // USER and PASS go on to the server; the proxy then wants ACCT.
        ReadLine(up, reply);
        Send(fd, reply + "\r\n");
        if (!ReadLine(fd, line)) return;
        Send(up, line + "\r\n");
        ReadLine(up, reply);
        if (!StartsText("230", reply)) return Send(fd, reply + "\r\n");
        Send(fd, "332 Proxy account needed\r\n");
        if (!ReadLine(fd, line)) return;
        Record(line);
        if (line != "ACCT " + need_password) return Send(fd, "530 Wrong account\r\n");
        Send(fd, "230 Logged on through the proxy\r\n");
        return RelayFtp(fd, up);
      } else {
        Send(fd, "500 Not connected yet\r\n");
      }
    }
  }

  TMode mode_;
  int ftp_type_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> handlers_;
  std::vector<int> fds_;
  std::vector<std::string> seen_;
  std::string relayed_;
};

// tinyproxy as an HTTP CONNECT proxy with Basic authentication.
class Tinyproxy {
 public:
  static bool Installed() { return access("/usr/bin/tinyproxy", X_OK) == 0; }

  bool Start(std::string& why) {
    int fd = ListenLoopback(port_);
    close(fd);
    std::string conf = dir_.file("tinyproxy.conf");
    WriteAll(conf, "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                       "LogLevel Connect\nLogFile \"" +
                       dir_.file("tinyproxy.log") + "\"\nBasicAuth pu ppw\n");
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int c = ConnectTcp("127.0.0.1", port_);
      if (c >= 0) {
        close(c);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "tinyproxy did not start: " + ReadAll(dir_.file("tinyproxy.log"));
    return false;
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string Log() const { return ReadAll(dir_.file("tinyproxy.log")); }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class FtpProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = ProftpdServer::Get(why);
    if (!server_) {
      if (!ProftpdServer::Installed()) GTEST_SKIP() << why;
      FAIL() << why;
    }
  }

  std::unique_ptr<TFtpComponent> Make(int type, int proxy_port) {
    auto c = std::make_unique<TFtpComponent>();
    c->Hostname = "127.0.0.1";
    c->Port = server_->port;
    c->Login = server_->user;
    c->Password = server_->password;
    c->Timeout = 10;
    c->ProxyType = type;
    c->ProxyHostname = "127.0.0.1";
    c->ProxyPort = proxy_port;
    return c;
  }

  // Upload, listing and download: each opens a passive data connection.
  void RoundTrip(TFtpComponent& c, const std::string& name) {
    std::string body(70000, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7);
    WriteAll(local_.file("up"), body);
    ASSERT_TRUE(c.PutFile(local_.file("up"), "/" + name)) << c.LastErrorText();
    EXPECT_EQ(ReadAll(server_->root + name), body);
    ASSERT_TRUE(c.ListDir("/")) << c.LastErrorText();
    bool listed = false;
    for (auto& item : c.DirItems()) listed |= item.Name == name;
    EXPECT_TRUE(listed) << c.DirItems().size() << " entries";
    ASSERT_TRUE(c.GetFile(local_.file("down"), "/" + name)) << c.LastErrorText();
    EXPECT_EQ(ReadAll(local_.file("down")), body);
  }

  ProftpdServer* server_ = nullptr;
  TempDir local_;
};

TEST_F(FtpProxy, SocksProxiesCarryControlAndDataConnections) {
  struct Case {
    int type;
    const char* host;
    std::string user, password;
    bool passive;
    const char* seen;  // what the proxy was asked for
  } cases[] = {
      // Active mode cannot pass a tunnel: the component goes passive.
      {ptSocks4, "localhost", "", "", false, "socks4 127.0.0.1 user="},
      {ptSocks4A, "localhost", "pu", "", true, "socks4 localhost user=pu"},
      {ptSocks5, "localhost", "", "", true, "socks5 localhost"},
      {ptSocks5, "127.0.0.1", "pu", "ppw", true, "socks5 127.0.0.1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.seen) + " passive=" + (k.passive ? "1" : "0"));
    ScriptedProxy proxy(ScriptedProxy::pmSocks);
    proxy.need_user = k.type == ptSocks5 ? k.user : "";
    proxy.need_password = k.password;
    auto c = Make(k.type, proxy.port());
    c->Hostname = k.host;
    c->ProxyLogin = k.user;
    c->ProxyPassword = k.password;
    c->Passive = k.passive;
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    RoundTrip(*c, "socks" + std::to_string(k.type) + ".bin");
    c->Disconnect();
    auto seen = proxy.Seen();
    ASSERT_GE(seen.size(), 4u);  // control, upload, listing, download
    for (auto& s : seen) EXPECT_EQ(s, k.seen);
  }
}

TEST_F(FtpProxy, ProxyFailuresNameTheReason) {
  ScriptedProxy socks(ScriptedProxy::pmSocks);
  socks.need_user = "pu";
  socks.need_password = "ppw";
  ScriptedProxy refusing(ScriptedProxy::pmSocks);
  refusing.refuse = true;
  ScriptedProxy silent(ScriptedProxy::pmSilent);
  int dead_port = 0;
  close(ListenLoopback(dead_port));

  struct Case {
    int type, port;
    std::string user, password;
    int code;
    const char* text;
  } cases[] = {
      {ptSocks5, socks.port(), "pu", "wrong", ftpeProxy, "user name or password"},
      {ptSocks5, socks.port(), "", "", ftpeProxy, "demands a log-on"},
      {ptSocks4, refusing.port(), "", "", ftpeProxy, "rejected"},
      {ptSocks5, refusing.port(), "", "", ftpeProxy, "connection refused"},
      {ptSocks5, dead_port, "", "", ftpeProxy, "Cannot connect to the proxy"},
      {ptFtpSite, dead_port, "", "", ftpeProxy, "Cannot connect to the proxy"},
      {ptHttp, silent.port(), "", "", ftpeTimeout, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + " " + k.text);
    auto c = Make(k.type, k.port);
    c->ProxyLogin = k.user;
    c->ProxyPassword = k.password;
    c->Timeout = 1;
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->LastError(), k.code);
    EXPECT_NE(c->LastErrorText().find(k.text), std::string::npos) << c->LastErrorText();
    EXPECT_NE(c->State(), fsConnected);
  }
}

TEST_F(FtpProxy, FtpProxiesAndTheRelay) {
  std::string target = "127.0.0.1:" + std::to_string(server_->port);
  struct Case {
    int type;
    std::string proxy_user;
    std::vector<std::string> first;  // the proxy's first lines from us
  } cases[] = {
      {ptFtpSite, "pu", {"USER pu", "PASS ppw", "SITE " + target}},
      {ptFtpOpen, "pu", {"USER pu", "PASS ppw", "OPEN " + target}},
      {ptFtpOpen, "", {"OPEN " + target}},
      {ptFtpUserAtHost, "", {"USER " + server_->user + "@" + target}},
      {ptFtpUserAcct, "pu", {"USER " + server_->user + "@" + target, "ACCT ppw"}},
      {ptRelay, "", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + " user=" + k.proxy_user);
    ScriptedProxy proxy(k.type == ptRelay ? ScriptedProxy::pmRelay : ScriptedProxy::pmFtp, k.type);
    proxy.relay_port = server_->port;
    proxy.need_user = k.type == ptFtpUserAcct ? "" : k.proxy_user;
    proxy.need_password = "ppw";
    auto c = Make(k.type, proxy.port());
    c->ProxyLogin = k.proxy_user;
    c->ProxyPassword = "ppw";
    std::vector<std::string> commands;
    c->OnFTPReply = [&](const std::string& cmd, int, const std::string&) {
      commands.push_back(cmd);
    };
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    RoundTrip(*c, "ftpproxy" + std::to_string(k.type) + ".bin");
    c->Disconnect();
    auto seen = proxy.Seen();
    ASSERT_GE(seen.size(), k.first.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + long(k.first.size())), k.first);
    // The owner masks PASS itself; the ACCT password must not reach it.
    for (auto& cmd : commands)
      if (!StartsText("PASS", cmd)) {
        EXPECT_EQ(cmd.find("ppw"), std::string::npos) << cmd;
      }
  }

  ScriptedProxy proxy(ScriptedProxy::pmFtp, ptFtpSite);
  proxy.need_user = "pu";
  proxy.need_password = "ppw";
  auto c = Make(ptFtpSite, proxy.port());
  c->ProxyLogin = "pu";
  c->ProxyPassword = "wrong";
  EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->LastError(), ftpeProxy);
  EXPECT_NE(c->LastErrorText().find("530 Proxy log-on refused"), std::string::npos)
      << c->LastErrorText();
}

// FTPS through the FTP proxies. SITE and OPEN name the server first, so
// AUTH TLS passes through to it and its log-on is encrypted end to end. The
// USER user@host types need TLS from the proxy itself: a proxy without it
// gets nothing of the log-on.
TEST_F(FtpProxy, FtpsThroughFtpProxies) {
  TempDir trust;
  FILE* f = fopen((server_->folder() + "server/cert.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  TTrustedCertificates(trust.path()).Trust(CertificateFingerprint(cert), "127.0.0.1");
  X509_free(cert);
  std::string target = "127.0.0.1:" + std::to_string(server_->port);
  struct Case {
    int type;
    std::string proxy_user;
    bool ok;
    std::vector<std::string> seen;  // all the proxy read as commands
  } cases[] = {
      {ptFtpSite, "pu", true, {"USER pu", "PASS ppw", "SITE " + target}},
      {ptFtpOpen, "", true, {"OPEN " + target}},
      {ptFtpUserAtHost, "", false, {"AUTH TLS"}},
      {ptFtpUserAcct, "pu", false, {"AUTH TLS"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    ScriptedProxy proxy(ScriptedProxy::pmFtp, k.type);
    proxy.need_user = k.type == ptFtpUserAcct ? "" : k.proxy_user;
    proxy.need_password = "ppw";
    auto c = Make(k.type, proxy.port());
    c->Protocol = fpFTPSProtectedData;
    c->TrustFolder = trust.path();
    c->ProxyLogin = k.proxy_user;
    c->ProxyPassword = "ppw";
    ASSERT_EQ(c->Connect(), k.ok) << c->LastErrorText();
    if (k.ok) {
      RoundTrip(*c, "ftps-proxy" + std::to_string(k.type) + ".bin");
      c->Disconnect();
      // Past the target, the proxy passed on AUTH TLS and then only TLS.
      std::string relayed = proxy.Relayed();
      EXPECT_EQ(relayed.rfind("AUTH TLS\r\n", 0), 0u);
      EXPECT_EQ(relayed.find(server_->password), std::string::npos);
      EXPECT_EQ(relayed.find("USER"), std::string::npos);
    } else {
      EXPECT_EQ(c->LastError(), ftpeProxy);
      EXPECT_NE(c->LastErrorText().find("TLS cannot pass the FTP proxy"), std::string::npos)
          << c->LastErrorText();
      EXPECT_EQ(c->State(), fsDisconnected);
    }
    EXPECT_EQ(proxy.Seen(), k.seen);
  }

  // A proxy that takes TLS itself gets USER user@host only inside TLS, and
  // only once its certificate is trusted.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted proxy" : "untrusted proxy");
    ScriptedProxy tls_proxy(ScriptedProxy::pmFtpTls, ptFtpUserAtHost);
    tls_proxy.tls_cert = server_->folder() + "server/cert.pem";
    tls_proxy.tls_key = server_->folder() + "server/key.pem";
    TempDir no_trust;
    auto c = Make(ptFtpUserAtHost, tls_proxy.port());
    c->Protocol = fpFTPSPlainData;
    c->TrustFolder = trusted ? trust.path() : no_trust.path();
    EXPECT_FALSE(c->Connect());
    std::vector<std::string> seen{"AUTH TLS"};
    if (trusted) {
      EXPECT_EQ(c->LastError(), 530);
      seen.push_back("in TLS: USER " + server_->user + "@" + target);
    } else {
      EXPECT_EQ(c->LastError(), ftpeCertUntrusted);
    }
    EXPECT_EQ(tls_proxy.Seen(), seen);
  }

  // Implicit TLS would start with the proxy: refused before connecting.
  ScriptedProxy proxy(ScriptedProxy::pmFtp, ptFtpSite);
  auto c = Make(ptFtpSite, proxy.port());
  c->Protocol = fpFTPSImplicit;
  EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->LastError(), ftpeNotSupported);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(FtpProxy, HttpConnectThroughTinyproxy) {
  if (!Tinyproxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
  Tinyproxy tp;
  std::string why;
  ASSERT_TRUE(tp.Start(why)) << why;

  auto c = Make(ptHttp, tp.port());
  c->ProxyLogin = "pu";
  c->ProxyPassword = "ppw";
  ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  RoundTrip(*c, "http.bin");
  c->Disconnect();
  // Data connections went through the proxy too, not only the control one.
  std::string log = tp.Log();
  size_t connects = 0;
  for (size_t at = log.find("CONNECT 127.0.0.1:"); at != std::string::npos;
       at = log.find("CONNECT 127.0.0.1:", at + 1))
    ++connects;
  EXPECT_GE(connects, 4u) << log;

  // TLS on both channels runs inside the tunnels; the data channel still
  // resumes the control channel's session.
  TempDir trust;
  FILE* f = fopen((server_->folder() + "server/cert.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  TTrustedCertificates(trust.path()).Trust(CertificateFingerprint(cert), "127.0.0.1");
  X509_free(cert);
  auto tls = Make(ptHttp, tp.port());
  tls->ProxyLogin = "pu";
  tls->ProxyPassword = "ppw";
  tls->Protocol = fpFTPSProtectedData;
  tls->TrustFolder = trust.path();
  ASSERT_TRUE(tls->Connect()) << tls->LastErrorText();
  RoundTrip(*tls, "https.bin");
  tls->Disconnect();

  auto bad = Make(ptHttp, tp.port());
  bad->ProxyLogin = "pu";
  bad->ProxyPassword = "nope";
  EXPECT_FALSE(bad->Connect());
  EXPECT_EQ(bad->LastError(), ftpeProxy);
  EXPECT_NE(bad->LastErrorText().find("user name or password refused"), std::string::npos)
      << bad->LastErrorText();
}

// OpenSSH's dynamic forwarding ("ssh -D") to the private sshd: a real SOCKS4
// and SOCKS5 proxy.
class SshSocksForward {
 public:
  bool Start(const SshdServer& sshd, std::string& why) {
    close(ListenLoopback(port_));
    std::string forward = "127.0.0.1:" + std::to_string(port_);
    std::string ssh_port = std::to_string(sshd.port);
    std::string key = sshd.keys + "id_ed25519";
    std::string login = sshd.user + "@127.0.0.1";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("ssh", "ssh", "-N", "-D", forward.c_str(), "-p", ssh_port.c_str(), "-i", key.c_str(),
             "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-o",
             "LogLevel=ERROR", login.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = ConnectTcp("127.0.0.1", port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "ssh -D did not start";
    return false;
  }
  ~SshSocksForward() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(FtpProxy, SocksThroughSshDynamicForwarding) {
  std::string why;
  SshdServer* sshd = SshdServer::Installed() ? SshdServer::Get(why) : nullptr;
  if (!sshd) GTEST_SKIP() << "no sshd: " << why;
  SshSocksForward forward;
  ASSERT_TRUE(forward.Start(*sshd, why)) << why;
  for (int type : {ptSocks4, ptSocks5}) {
    SCOPED_TRACE(type);
    auto c = Make(type, forward.port());
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    RoundTrip(*c, "ssh" + std::to_string(type) + ".bin");
    c->Disconnect();
  }
}

// SFTP takes the same tunnels, and a relay; the SSH session runs inside the
// connection the proxy made.
TEST_F(FtpProxy, SftpThroughTunnelsAndTheRelay) {
  std::string why;
  SshdServer* sshd = SshdServer::Installed() ? SshdServer::Get(why) : nullptr;
  if (!sshd) GTEST_SKIP() << "no sshd: " << why;
  TempDir trust;
  WriteAll(trust.file("known_hosts"),
           "[127.0.0.1]:" + std::to_string(sshd->port) + " " + ReadAll(sshd->host_key_file));
  auto make = [&](int type, int proxy_port) {
    auto c = Make(type, proxy_port);
    c->Protocol = fpSFTP;
    c->Port = sshd->port;
    c->Login = sshd->user;
    c->Password.clear();
    c->Authentication = 2;
    c->PrivateKeyFile = sshd->keys + "id_ed25519";
    c->TrustFolder = trust.path();
    return c;
  };

  ScriptedProxy socks(ScriptedProxy::pmSocks);
  socks.need_user = "pu";
  socks.need_password = "ppw";
  ScriptedProxy relay(ScriptedProxy::pmRelay);
  relay.relay_port = sshd->port;
  SshSocksForward forward;
  ASSERT_TRUE(forward.Start(*sshd, why)) << why;
  std::unique_ptr<Tinyproxy> http;
  if (Tinyproxy::Installed()) {
    http = std::make_unique<Tinyproxy>();
    ASSERT_TRUE(http->Start(why)) << why;
  }
  struct Case {
    const char* name;
    int type, port;
    std::string user, password;
  } cases[] = {
      {"scripted socks4", ptSocks4, socks.port(), "", ""},
      {"scripted socks5 with log-on", ptSocks5, socks.port(), "pu", "ppw"},
      {"ssh -D socks5", ptSocks5, forward.port(), "", ""},
      {"relay", ptRelay, relay.port(), "", ""},
      {"tinyproxy", ptHttp, http ? http->port() : 0, "pu", "ppw"},
  };
  std::string body(150000, 's');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 13);
  WriteAll(local_.file("up"), body);
  for (const Case& k : cases) {
    if (k.port == 0) continue;  // tinyproxy is not installed
    SCOPED_TRACE(k.name);
    auto c = make(k.type, k.port);
    c->ProxyLogin = k.user;
    c->ProxyPassword = k.password;
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
    std::string name = "sftp-proxy" + std::to_string(k.type) + ".bin";
    ASSERT_TRUE(c->PutFile(local_.file("up"), sshd->root + name)) << c->LastErrorText();
    EXPECT_TRUE(ReadAll(sshd->root + name) == body);
    ASSERT_TRUE(c->ListDir(sshd->root)) << c->LastErrorText();
    bool listed = false;
    for (auto& item : c->DirItems()) listed |= item.Name == name;
    EXPECT_TRUE(listed);
    ASSERT_TRUE(c->GetFile(local_.file("down"), sshd->root + name)) << c->LastErrorText();
    EXPECT_TRUE(ReadAll(local_.file("down")) == body);
    c->Disconnect();
  }
  auto seen = socks.Seen();
  EXPECT_EQ(seen, (std::vector<std::string>{"socks4 127.0.0.1 user=", "socks5 127.0.0.1"}));
  EXPECT_EQ(relay.connections(), 1);
  if (http) {
    EXPECT_NE(http->Log().find("CONNECT 127.0.0.1:" + std::to_string(sshd->port)),
              std::string::npos);
  }

  // A refusing proxy fails the connection with its reason; an FTP proxy is
  // refused before anything is sent to it.
  ScriptedProxy refusing(ScriptedProxy::pmSocks);
  refusing.refuse = true;
  ScriptedProxy ftp(ScriptedProxy::pmFtp, ptFtpSite);
  struct Failure {
    int type, port, code;
  } failures[] = {{ptSocks5, refusing.port(), ftpeProxy},
                  {ptFtpSite, ftp.port(), ftpeNotSupported}};
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.type);
    auto c = make(f.type, f.port);
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->LastError(), f.code) << c->LastErrorText();
    EXPECT_EQ(c->State(), fsDisconnected);
  }
  EXPECT_EQ(ftp.connections(), 0);
}

// Sets or clears environment variables for one test.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name :
         {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    for (auto& [name, value] : vars) setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FtpProxy, SystemSettingsComeFromTheEnvironment) {
  ScriptedProxy socks(ScriptedProxy::pmSocks);
  socks.need_user = "pu";
  socks.need_password = "p@w";
  int dead_port = 0;
  close(ListenLoopback(dead_port));
  std::string good = "socks5://pu:p%40w@127.0.0.1:" + std::to_string(socks.port());
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);

  struct Case {
    std::string ftp, all, no;
    bool through_proxy;
    int code;
  } cases[] = {
      {"", good, "", true, 0},
      {good, dead, "", true, 0},  // ftp_proxy comes first
      {"", good, "example.org, 127.0.0.1", false, 0},
      {"", "", "", false, 0},  // nothing set: direct
      {"", "gopher://127.0.0.1:70", "", false, ftpeProxy},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("ftp=" + k.ftp + " all=" + k.all + " no=" + k.no);
    ScopedEnv env(
        {{"ftp_proxy", k.ftp.c_str()}, {"all_proxy", k.all.c_str()}, {"no_proxy", k.no.c_str()}});
    int before = socks.connections();
    auto c = Make(ptSystem, 0);
    c->ProxyHostname = "";
    EXPECT_EQ(c->Connect(), k.code == 0) << c->LastErrorText();
    EXPECT_EQ(c->LastError(), k.code);
    EXPECT_EQ(socks.connections() > before, k.through_proxy);
    c->Disconnect();
  }
}

TEST(ProxyUrl, Parsing) {
  struct Case {
    const char* url;
    bool ok;
    int type, port;
    const char* host;
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy.example:3128", true, ptHttp, 3128, "proxy.example", "", ""},
      {"http://u%3Ax:p%40w@proxy.example/", true, ptHttp, 80, "proxy.example", "u:x", "p@w"},
      {"socks5h://[::1]:1081", true, ptSocks5, 1081, "::1", "", ""},
      {"SOCKS4A://h", true, ptSocks4A, 1080, "h", "", ""},
      {"socks4://h:0", false, 0, 0, "", "", ""},
      {"https://h:443", false, 0, 0, "", "", ""},
      {"http://user@:8080", false, 0, 0, "", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    TProxySettings p;
    std::string why;
    ASSERT_EQ(ParseProxyUrl(k.url, p, why), k.ok) << why;
    if (!k.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(p.type, k.type);
    EXPECT_EQ(p.port, k.port);
    EXPECT_EQ(p.host, k.host);
    EXPECT_EQ(p.user, k.user);
    EXPECT_EQ(p.password, k.password);
  }
}

}  // namespace
}  // namespace tw
