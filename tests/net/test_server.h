#pragma once
// What the loopback test servers share: running their start/stop script,
// reading the KEY=VALUE lines it prints, and starting one server per test
// program on first use.
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace tw::test {

// Runs a shell command and returns what it printed.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The "KEY=VALUE" lines of a server script's output; other lines are ignored.
inline std::map<std::string, std::string> ParseKeyValues(const std::string& out) {
  std::map<std::string, std::string> kv;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return kv;
}

// The one running `Server` of this test program, started on first use and
// stopped (by its destructor) at exit; nullptr, with `why`, when it is not
// installed or did not start. `Server` gives Installed(), NotInstalledText()
// and Start(std::string& why).
template <class Server>
Server* SharedServer(std::string& why) {
  static std::unique_ptr<Server> server;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!Server::Installed()) {
      error = Server::NotInstalledText();
    } else {
      auto s = std::make_unique<Server>();
      if (s->Start(error)) server = std::move(s);
    }
  }
  why = error;
  return server.get();
}

}  // namespace tw::test
