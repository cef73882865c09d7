#pragma once
// Starts the project's private ProFTPD (scripts/test-servers/proftpd.sh) once
// per test program and stops it at the end. Tests skip when the server
// binary is not installed. A test that needs a differently configured server
// (see PROFTPD_OPTIONS in the script) starts its own with StartWith.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "net/test_server.h"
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
  static ProftpdServer* Get(std::string& why) { return SharedServer<ProftpdServer>(why); }
  static std::string NotInstalledText() { return "proftpd is not installed"; }

  // A server of its own with the script's `options` ("no-facts no-utf8",
  // "ipv6", ...), stopped when the result is destroyed; nullptr with `why`
  // when it did not start.
  static std::unique_ptr<ProftpdServer> StartWith(const std::string& options, std::string& why) {
    auto s = std::make_unique<ProftpdServer>();
    s->options_ = options;
    if (!s->Start(why)) return nullptr;
    return s;
  }

  ProftpdServer() = default;
  ~ProftpdServer() { Run("stop"); }

  std::string host = "127.0.0.1";
  int port = 0;
  int implicit_port = 0;
  std::string user, password, root;
  std::string folder() const { return dir_.path(); }

 private:
  friend ProftpdServer* SharedServer<ProftpdServer>(std::string&);

  std::string Run(const std::string& verb) {
    std::string env = options_.empty() ? "" : "PROFTPD_OPTIONS='" + options_ + "' ";
    return RunCommand(env + std::string(TW_SOURCE_DIR) + "/scripts/test-servers/proftpd.sh " +
                      verb + " " + dir_.path() + "server 2>&1");
  }

  bool Start(std::string& why) {
    std::string out = Run("start");
    std::map<std::string, std::string> kv = ParseKeyValues(out);
    if (!kv.count("FTP_PORT")) {
      why = "proftpd did not start: " + out;
      return false;
    }
    if (!kv["FTP_HOST"].empty()) host = kv["FTP_HOST"];
    port = std::atoi(kv["FTP_PORT"].c_str());
    implicit_port = std::atoi(kv["FTPS_IMPLICIT_PORT"].c_str());
    user = kv["FTP_USER"];
    password = kv["FTP_PASS"];
    root = kv["FTP_ROOT"] + "/";
    return true;
  }

  std::string options_;
  TempDir dir_;
};

}  // namespace tw::test
