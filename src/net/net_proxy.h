#pragma once
// Proxies for the FTP control and data connections.
//
// Tunnel proxies (SOCKS4, SOCKS4A, SOCKS5, HTTP CONNECT) carry each TCP
// connection to the server; the FTP dialogue then runs unchanged inside it.
// A simple relay is a plain port forwarder: the control connection goes to
// the relay's address and port as if it were the server, and passive data
// connections go to the relay's address at the port the server names (an
// FTP-aware relay forwards those as well). FTP proxies (SITE, OPEN,
// USER user@host, USER with ACCT) are FTP servers that open the onward
// connection on a command; the component speaks those commands itself.
#include <cstdint>
#include <string>

#include "net/net_socket.h"

namespace tw {

enum : int {
  ptNone = 0,
  ptSocks4 = 1,
  ptSocks5 = 2,
  ptHttp = 3,
  ptRelay = 4,
  ptSocks4A = 5,
  ptSystem = 6,  // taken from the environment (all_proxy / ftp_proxy)
  ptFtpSite = 100,
  ptFtpOpen = 101,
  ptFtpUserAtHost = 102,
  ptFtpUserAcct = 103,
};

struct TProxySettings {
  int type = ptNone;
  std::string host;
  int port = 0;  // 0: the usual port of the type
  std::string user;
  std::string password;
};

bool IsKnownProxyType(int type);
// The proxy carries every connection, data connections included.
bool IsTunnelProxy(int type);
bool IsFtpProxy(int type);
int DefaultProxyPort(int type);

// Reads a proxy URL such as "socks5://host:1080" or "http://user:pw@host:3128"
// (no scheme means HTTP). False for a scheme or port that cannot be used.
bool ParseProxyUrl(const std::string& url, TProxySettings& out, std::string& why);

// Turns ptSystem into the proxy the environment names for `target_host`:
// ftp_proxy, else all_proxy (either case), unless no_proxy exempts the host.
// Nothing set gives ptNone (a direct connection). False with err (ftpeProxy)
// when the variable cannot be used: falling back to a direct connection
// would bypass a proxy the user relies on.
bool ResolveSystemProxy(const std::string& target_host, TProxySettings& proxy, TNetError& err);

// Connects `sock` to host:port through a tunnel proxy. Every proxy reply is
// read with a bound on its size and within timeout_ms overall; a refusal
// fails with ftpeProxy and the proxy's reason. Nothing past the proxy's own
// reply is consumed, so the server's first bytes stay on the socket.
bool ConnectThroughProxy(TNetSocket& sock, const TProxySettings& proxy, const std::string& host,
                         uint16_t port, int timeout_ms, TNetError& err);

}  // namespace tw
