#pragma once
// Starts the project's private ProFTPD (scripts/test-servers/proftpd.sh) once
// per test program and stops it at the end. Tests skip when the server
// binary is not installed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace tw::test {

class ProftpdServer {
 public:
  static bool Installed() {
    if (const char* p = std::getenv("PROFTPD")) return access(p, X_OK) == 0;
    return access("/usr/sbin/proftpd", X_OK) == 0 || access("/usr/bin/proftpd", X_OK) == 0;
  }

  // The running server, started on first use; nullptr (with `why`) when it
  // cannot run.
  static ProftpdServer* Get(std::string& why) {
    static std::unique_ptr<ProftpdServer> server;
    static std::string error;
    static bool tried = false;
    if (!tried) {
      tried = true;
      if (!Installed()) {
        error = "proftpd is not installed";
      } else {
        auto s = std::make_unique<ProftpdServer>();
        if (s->Start(error)) server = std::move(s);
      }
    }
    why = error;
    return server.get();
  }

  ~ProftpdServer() { Run("stop"); }

  int port = 0;
  int implicit_port = 0;
  std::string user, password, root;
  std::string folder() const { return dir_.path(); }

 private:
  std::string Run(const std::string& verb) {
    std::string cmd = std::string(TW_SOURCE_DIR) + "/scripts/test-servers/proftpd.sh " + verb +
                      " " + dir_.path() + "server 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  }

  bool Start(std::string& why) {
    std::string out = Run("start");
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
    if (!kv.count("FTP_PORT")) {
      why = "proftpd did not start: " + out;
      return false;
    }
    port = std::atoi(kv["FTP_PORT"].c_str());
    implicit_port = std::atoi(kv["FTPS_IMPLICIT_PORT"].c_str());
    user = kv["FTP_USER"];
    password = kv["FTP_PASS"];
    root = kv["FTP_ROOT"] + "/";
    return true;
  }

  TempDir dir_;
};

}  // namespace tw::test
