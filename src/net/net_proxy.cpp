/*
 * Opens a TCP connection to a target host through a SOCKS4, SOCKS4A, SOCKS5 or HTTP CONNECT proxy,
 * and works out which proxy the environment asks for. ConnectThroughProxy connects to the proxy
 * and hands the socket to the handshake for its type, which writes with Send and reads with
 * ReadExact under one shared deadline. A failed handshake returns false with err filled, and the
 * socket is then closed. A ptSystem setting has to pass through ResolveSystemProxy first, because
 * ConnectThroughProxy accepts tunnel types only. Nothing is kept between calls.
 */
#include "net/net_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/str_utils.h"
#include "net/net_errors.h"
#include "net/transfer_pace.h"
#include "platform/base64.h"

namespace tw {

namespace {

// An HTTP proxy's reply headers; a proxy that sends more is not one.
constexpr size_t kMaxHttpHeader = 16 * 1024;

// One end time shared by the steps of a handshake. Giving each read a fresh time-out instead would
// let a proxy that sends a byte now and then hold the caller far longer than asked.
class TDeadline {
 public:
  explicit TDeadline(int timeout_ms)
      : unlimited_(timeout_ms <= 0), end_ms_(SteadyNowMs() + (timeout_ms > 0 ? timeout_ms : 0)) {}
  // Milliseconds left for the next wait; -1 when none are left.
  int Left() const {
    // 0 stands for no limit, so callers must test for a negative result, not for zero. For the
    // same reason a limited deadline with exactly 0 ms left gives -1 below.
    if (unlimited_) return 0;
    const int64_t left = end_ms_ - SteadyNowMs();
    return left > 0 ? int(left) : -1;
  }

 private:
  bool unlimited_;
  int64_t end_ms_;
};

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(TNetError& err, const std::string& text) {
  err.Set(ftpeProxy, text);
  return false;
}

// A failure of the socket keeps its own code when it is a time-out or an
// abort, so callers can tell those apart; anything else is the proxy's.
bool SocketFail(TNetError& err, const char* what) {
  // Reads the code the socket call has just put into err, so it must run before anything else
  // writes there.
  if (err.code == ftpeTimeout || err.code == ftpeAborted) {
    err.text = std::string(what) + ": " + err.text;
    return false;
  }
  return Fail(err, std::string(what) + ": " + err.text);
}

bool Send(TNetSocket& sock, const std::string& data, const TDeadline& dl, TNetError& err) {
  int left = dl.Left();
  if (left < 0) {
    err.Set(ftpeTimeout, "The proxy did not answer in time");
    return false;
  }
  if (!sock.WriteAll(data.data(), data.size(), left, err))
    return SocketFail(err, "Cannot write to the proxy");
  return true;
}

// Reads exactly n bytes; the proxy's reply is never read past its end.
bool ReadExact(TNetSocket& sock, unsigned char* buf, size_t n, const TDeadline& dl,
               TNetError& err) {
  // A read may return fewer bytes than asked for, so the loop goes on at the offset reached and
  // works out the time left anew on each pass.
  size_t got = 0;
  while (got < n) {
    int left = dl.Left();
    if (left < 0) {
      err.Set(ftpeTimeout, "The proxy did not answer in time");
      return false;
    }
    long r = sock.Read(reinterpret_cast<char*>(buf) + got, n - got, left, err);
    if (r < 0) return SocketFail(err, "Cannot read the proxy's reply");
    // A read of 0 bytes means the peer closed; without this test the loop would spin without
    // progress.
    if (r == 0) return Fail(err, "The proxy closed the connection");
    got += size_t(r);
  }
  return true;
}

bool ResolveIPv4(const std::string& host, unsigned char out[4], TNetError& err) {
  addrinfo hints{};
  // A SOCKS4 request has room for a four-byte address, so the lookup is limited to IPv4. That also
  // makes the sockaddr_in cast and the four-byte copy below right; the first address found is
  // used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    err.Set(ftpeConnectFailed, "Cannot resolve " + host + " to an IPv4 address: " +
                                   (rc ? gai_strerror(rc) : "no address"));
    return false;
  }
  std::memcpy(out, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
  freeaddrinfo(res);
  return true;
}

const char* Socks4Reason(unsigned char cd) {
  switch (cd) {
    case 91:
      return "request rejected or failed";
    case 92:
      return "the proxy cannot reach the client's identd";
    case 93:
      return "identd reports another user";
    default:
      return "unknown reply";
  }
}

bool Socks4(TNetSocket& sock, bool remote_dns, const TProxySettings& p, const std::string& host,
            uint16_t port, const TDeadline& dl, TNetError& err) {
  // Both strings go out ended by a NUL. One inside the user name would end that field early, and
  // the proxy would take the rest for the host name.
  if (p.user.find('\0') != std::string::npos || host.find('\0') != std::string::npos)
    return Fail(err, "NUL in the proxy user name or host name");
  std::string req;
  req += char(4);
  req += char(1);  // CONNECT
  // The port goes out high byte first: 990 becomes 3 and 222, as 3 * 256 + 222 = 990.
  req += char(port >> 8);
  req += char(port & 0xff);
  unsigned char ip[4];
  bool numeric = inet_pton(AF_INET, host.c_str(), ip) == 1;
  // Plain SOCKS4 cannot carry a name, so it is resolved on this machine; with remote_dns the name
  // is left for the proxy to resolve. A failed lookup reports ftpeConnectFailed rather than
  // ftpeProxy.
  if (!numeric && !remote_dns) {
    if (!ResolveIPv4(host, ip, err)) return false;
    numeric = true;
  }
  if (numeric) {
    req.append(reinterpret_cast<char*>(ip), 4);
  } else {
    // 0.0.0.x asks a SOCKS4A proxy to resolve the name that follows.
    req.append("\0\0\0\1", 4);
  }
  req += p.user;
  req += '\0';
  if (!numeric) {
    req += host;
    req += '\0';
  }
  if (!Send(sock, req, dl, err)) return false;
  // The reply is eight bytes long. The last six are not used, but they must be read, or the FTP
  // session would take them for the start of the server's greeting.
  unsigned char rep[8];
  if (!ReadExact(sock, rep, sizeof rep, dl, err)) return false;
  if (rep[0] != 0) return Fail(err, "The proxy does not speak SOCKS4");
  if (rep[1] != 90)
    return Fail(err, std::string("The SOCKS4 proxy refused the connection: ") +
                         Socks4Reason(rep[1]) + " (" + std::to_string(rep[1]) + ")");
  return true;
}

const char* Socks5Reason(unsigned char rep) {
  static const char* const texts[] = {"succeeded",
                                      "general SOCKS server failure",
                                      "connection not allowed by ruleset",
                                      "network unreachable",
                                      "host unreachable",
                                      "connection refused",
                                      "TTL expired",
                                      "command not supported",
                                      "address type not supported"};
  // The table covers replies 0 to 8; the bound keeps a larger byte, such as 9, from indexing past
  // its end.
  return rep < sizeof texts / sizeof texts[0] ? texts[rep] : "unknown reply";
}

bool Socks5(TNetSocket& sock, const TProxySettings& p, const std::string& host, uint16_t port,
            const TDeadline& dl, TNetError& err) {
  bool auth = !p.user.empty();
  // Each length travels in a single byte, so 256 would be sent as 0 and garble the request.
  if (auth && (p.user.size() > 255 || p.password.size() > 255))
    return Fail(err, "The proxy user name or password is longer than SOCKS5 allows");
  // The lengths are given because the literals contain NUL bytes, at which a plain conversion from
  // a C string would stop. With a user name two methods are offered, none (0) and user name with
  // password (2); without one, just none.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (!Send(sock, hello, dl, err)) return false;
  unsigned char choice[2];
  if (!ReadExact(sock, choice, 2, dl, err)) return false;
  if (choice[0] != 5) return Fail(err, "The proxy does not speak SOCKS5");
  if (choice[1] == 0xff)
    return Fail(err, auth ? "The SOCKS5 proxy accepts none of our log-on methods"
                          : "The SOCKS5 proxy demands a log-on");
  // The proxy picks the method, so a log-on is sent only when it asks for one, even if a user name
  // is set.
  if (choice[1] == 2) {
    if (!auth) return Fail(err, "The SOCKS5 proxy demands a log-on");
    std::string req;
    req += char(1);
    req += char(p.user.size());
    req += p.user;
    req += char(p.password.size());
    req += p.password;
    if (!Send(sock, req, dl, err)) return false;
    unsigned char st[2];
    if (!ReadExact(sock, st, 2, dl, err)) return false;
    if (st[1] != 0) return Fail(err, "The SOCKS5 proxy refused the user name or password");
  } else if (choice[1] != 0) {
    return Fail(err, "The SOCKS5 proxy chose an unknown log-on method");
  }

  std::string req("\x05\x01\x00", 3);
  unsigned char addr[16];
  // Address literals go out in binary form, type 1 for IPv4 and type 4 for IPv6; anything else is
  // sent as a name of type 3 with a one-byte length.
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req += char(1);
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req += char(4);
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (host.empty() || host.size() > 255) return Fail(err, "Host name unusable for SOCKS5");
    // The proxy resolves the name: the client may not be able to.
    req += char(3);
    req += char(host.size());
    req += host;
  }
  req += char(port >> 8);
  req += char(port & 0xff);
  if (!Send(sock, req, dl, err)) return false;
  unsigned char rep[4];
  if (!ReadExact(sock, rep, 4, dl, err)) return false;
  if (rep[0] != 5) return Fail(err, "The proxy does not speak SOCKS5");
  if (rep[1] != 0)
    return Fail(err, std::string("The SOCKS5 proxy refused the connection: ") +
                         Socks5Reason(rep[1]) + " (" + std::to_string(rep[1]) + ")");
  // The reply ends with an address, whose size depends on its type, and a two-byte port. Neither
  // is used, but both have to be taken off the socket before the server's own bytes.
  size_t rest;
  if (rep[3] == 1) {
    rest = 4 + 2;
  } else if (rep[3] == 4) {
    rest = 16 + 2;
  } else if (rep[3] == 3) {
    unsigned char len;
    if (!ReadExact(sock, &len, 1, dl, err)) return false;
    rest = size_t(len) + 2;
  } else {
    return Fail(err, "The SOCKS5 proxy sent an unknown address type");
  }
  // Fits the longest case, a name of 255 bytes plus the port: 255 + 2 = 257.
  unsigned char skip[257];
  return ReadExact(sock, skip, rest, dl, err);
}

bool HasControlChar(const std::string& s) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up, as in UTF-8 names, would
  // be negative and count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool HttpConnect(TNetSocket& sock, const TProxySettings& p, const std::string& host, uint16_t port,
                 const TDeadline& dl, TNetError& err) {
  // A line break in the host name would end its header line and let the rest pass as further
  // headers.
  if (HasControlChar(host) || HasControlChar(p.user) || HasControlChar(p.password))
    return Fail(err, "Control character in the host name or proxy log-on");
  // An IPv6 address is bracketed to keep its colons apart from the port's: ::1 with port 21
  // becomes [::1]:21.
  std::string target =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!p.user.empty())
    req += "Proxy-Authorization: Basic " + Base64Encode(p.user + ":" + p.password) + "\r\n";
  req += "\r\n";
  if (!Send(sock, req, dl, err)) return false;

  // One byte at a time: what follows the blank line is the FTP server's.
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHttpHeader) return Fail(err, "The HTTP proxy's reply is too long");
    unsigned char c;
    if (!ReadExact(sock, &c, 1, dl, err)) return false;
    head += char(c);
  }
  std::string status = head.substr(0, head.find("\r\n"));
  int code = 0;
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence the minimum of 12 characters,
  // which also keeps the substr calls within the string.
  if (!StartsText("HTTP/", status) || status.size() < 12 ||
      !TryStrToInt(std::string_view(status).substr(9, 3), code))
    return Fail(err, "The proxy does not speak HTTP: " + status);
  if (code < 200 || code > 299) {
    std::string text = "The HTTP proxy refused the connection: " + status.substr(9);
    // tinyproxy answers a refused log-on with 401 rather than 407.
    if (code == 407 || code == 401)
      text += p.user.empty() ? " (it demands a log-on)" : " (user name or password refused)";
    return Fail(err, text);
  }
  return true;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A % without two hex digits after it is kept as it stands: "%41" gives "A", while "100%"
    // stays unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out += char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  // A variable set to an empty string counts as unset, so the upper-case form is tried next.
  if (!v || !*v) v = std::getenv(upper);
  return v && *v ? v : nullptr;
}

// no_proxy: comma- or space-separated host names, domain suffixes and "*".
bool Exempt(const std::string& host) {
  const char* list = Env("no_proxy", "NO_PROXY");
  if (!list) return false;
  for (std::string entry : SplitString(list, ", ")) {
    entry = Trim(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A leading dot makes no difference: ".example.org" and "example.org" both exempt example.org
    // itself and ftp.example.org. The dot put back for the suffix test keeps myexample.org from
    // matching.
    if (entry[0] == '.') entry.erase(0, 1);
    if (SameText(host, entry)) return true;
    if (host.size() > entry.size() && EndsText("." + entry, host)) return true;
  }
  return false;
}

}  // namespace

bool IsKnownProxyType(int type) {
  // Relies on the enum values being contiguous within each group, 0 to 6 and 100 to 103; a number
  // between the groups is unknown.
  return (type >= ptNone && type <= ptSystem) || (type >= ptFtpSite && type <= ptFtpUserAcct);
}

bool IsTunnelProxy(int type) {
  return type == ptSocks4 || type == ptSocks4A || type == ptSocks5 || type == ptHttp;
}

bool IsFtpProxy(int type) {
  return type >= ptFtpSite && type <= ptFtpUserAcct;
}

int DefaultProxyPort(int type) {
  if (type == ptSocks4 || type == ptSocks4A || type == ptSocks5) return 1080;
  if (type == ptHttp) return 80;
  // The relay and the FTP proxy types speak FTP to the client, hence the FTP port.
  return 21;
}

bool ParseProxyUrl(const std::string& url, TProxySettings& out, std::string& why) {
  std::string rest = Trim(url);
  // Clears what the caller had in it. A later failure can leave out partly filled, so it is to be
  // used only after a true result.
  out = TProxySettings();
  out.type = ptHttp;
  size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    std::string scheme = LowerCase(rest.substr(0, sep));
    rest.erase(0, sep + 3);
    if (scheme == "http") {
      out.type = ptHttp;
    } else if (scheme == "socks4") {
      out.type = ptSocks4;
    } else if (scheme == "socks4a") {
      // socks4 and socks4a differ in who resolves the host name. The socks5 spellings below need
      // no such split, since Socks5 leaves names to the proxy in any case.
      out.type = ptSocks4A;
    } else if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") {
      out.type = ptSocks5;
    } else {
      why = "Unsupported proxy scheme \"" + scheme + "\"";
      return false;
    }
  }
  // The path is cut off before the log-on is looked for, so a slash in a password has to be
  // written as %2F.
  size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  // The last @ ends the log-on and the first colon splits it, so a password may hold either
  // character unescaped, but a colon in the user name must be %3A. Decoding comes after the split
  // so that an escaped colon does not act as a separator.
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string cred = rest.substr(0, at);
    rest.erase(0, at + 1);
    size_t colon = cred.find(':');
    out.user = PercentDecode(cred.substr(0, colon));
    if (colon != std::string::npos) out.password = PercentDecode(cred.substr(colon + 1));
  }
  std::string port_text;
  // Brackets keep the colons of an IPv6 address out of the search for the port: "[::1]:1080" gives
  // host ::1 and port 1080.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      why = "Unbalanced [ in the proxy address";
      return false;
    }
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else {
    size_t colon = rest.rfind(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) {
    why = "No host in the proxy address";
    return false;
  }
  out.port = DefaultProxyPort(out.type);
  if (!port_text.empty()) {
    int port = 0;
    if (!TryStrToInt(port_text, port) || port < 1 || port > 65535) {
      why = "Bad port in the proxy address";
      return false;
    }
    out.port = port;
  }
  return true;
}

bool ResolveSystemProxy(const std::string& target_host, TProxySettings& proxy, TNetError& err) {
  const char* name = "ftp_proxy";
  const char* value = Env("ftp_proxy", "FTP_PROXY");
  if (!value) {
    name = "all_proxy";
    value = Env("all_proxy", "ALL_PROXY");
  }
  // A direct connection is a success here, with the type set to ptNone. The settings are replaced
  // whatever type they held, so this is meant to be called for ptSystem.
  if (!value || Exempt(target_host)) {
    proxy = TProxySettings();
    return true;
  }
  std::string why;
  // Parsed into a copy, so that an unusable variable leaves the caller's settings as they were.
  TProxySettings parsed;
  if (!ParseProxyUrl(value, parsed, why)) return Fail(err, std::string(name) + ": " + why);
  proxy = parsed;
  return true;
}

bool ConnectThroughProxy(TNetSocket& sock, const TProxySettings& proxy, const std::string& host,
                         uint16_t port, int timeout_ms, TNetError& err) {
  if (!IsTunnelProxy(proxy.type)) return Fail(err, "Not a tunnel proxy type");
  if (proxy.host.empty()) return Fail(err, "No proxy address is set");
  int proxy_port = proxy.port > 0 ? proxy.port : DefaultProxyPort(proxy.type);
  // Checked before the cast to 16 bits, which would turn 65557 into 21.
  if (proxy_port > 65535) return Fail(err, "Bad proxy port");
  // Started before connecting, so the handshake gets what the connect leaves over: of 10000 ms, a
  // connect that takes 4000 leaves about 6000.
  TDeadline dl(timeout_ms);
  if (!sock.Connect(proxy.host, uint16_t(proxy_port), timeout_ms, err)) {
    // An abort passes through untouched and a time-out keeps its code; other causes become
    // ftpeProxy, so that they do not read as a failure of the FTP server.
    if (err.code != ftpeAborted)
      err.Set(err.code == ftpeTimeout ? ftpeTimeout : ftpeProxy,
              "Cannot connect to the proxy " + proxy.host + ":" + std::to_string(proxy_port) +
                  ": " + err.text);
    return false;
  }
  bool ok = false;
  switch (proxy.type) {
    case ptSocks4:
      ok = Socks4(sock, false, proxy, host, port, dl, err);
      break;
    case ptSocks4A:
      ok = Socks4(sock, true, proxy, host, port, dl, err);
      break;
    case ptSocks5:
      ok = Socks5(sock, proxy, host, port, dl, err);
      break;
    case ptHttp:
      ok = HttpConnect(sock, proxy, host, port, dl, err);
      break;
    // Not reached while the cases match IsTunnelProxy. A type added there needs a case here too,
    // or the call fails with no error text set.
    default:
      break;
  }
  // A socket left in the middle of a handshake would otherwise still look connected, though it
  // does not lead to the server.
  if (!ok) sock.Close();
  return ok;
}

}  // namespace tw
