#pragma once
// Starts the project's private vsftpd (scripts/test-servers/vsftpd.sh) once
// per test program and stops it at the end, which also removes its
// throw-away log-on account. The account owns the served folder; files a
// test puts there from outside must be given to it (uid, gid) so that the
// server may change them. Tests skip when vsftpd cannot run: it needs root,
// and its package must be fetched (scripts/install-deps does).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/test_server.h"
#include "support/temp_dir.h"

namespace tw::test {

class VsftpdServer {
 public:
  static std::string Binary() {
    if (const char* p = std::getenv("VSFTPD")) return p;
    if (const char* c = std::getenv("VSFTPD_CACHE")) return std::string(c) + "/usr/sbin/vsftpd";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/tidewell/vsftpd-deb/usr/sbin/vsftpd";
  }
  static bool Installed() { return geteuid() == 0 && access(Binary().c_str(), X_OK) == 0; }

  // The running server, started on first use; nullptr (with `why`) when it
  // cannot run.
  static VsftpdServer* Get(std::string& why) { return SharedServer<VsftpdServer>(why); }
  static std::string NotInstalledText() {
    return geteuid() != 0 ? "vsftpd needs root"
                          : "vsftpd is not fetched (" + Binary() + "; run scripts/install-deps)";
  }

  ~VsftpdServer() { Run("stop"); }

  std::string host = "127.0.0.1";
  int port = 0;
  int implicit_port = 0;
  std::string user, password, root;  // root: the account's chroot, trailing "/"
  uid_t uid = 0;
  gid_t gid = 0;
  // The script's instance folder is folder() + "server".
  std::string folder() const { return dir_.path(); }

 private:
  friend VsftpdServer* SharedServer<VsftpdServer>(std::string&);

  std::string Run(const std::string& verb) {
    return RunCommand(std::string(TW_SOURCE_DIR) + "/scripts/test-servers/vsftpd.sh " + verb + " " +
                      folder() + "server 2>&1");
  }

  bool Start(std::string& why) {
    // The account changes into its home folder before the chroot: every
    // folder above it must be open to it.
    chmod(dir_.path().c_str(), 0755);
    std::string out = Run("start");
    std::map<std::string, std::string> kv = ParseKeyValues(out);
    if (!kv.count("FTP_PORT")) {
      why = "vsftpd did not start: " + out;
      return false;
    }
    host = kv["FTP_HOST"];
    port = std::atoi(kv["FTP_PORT"].c_str());
    implicit_port = std::atoi(kv["FTPS_IMPLICIT_PORT"].c_str());
    user = kv["FTP_USER"];
    password = kv["FTP_PASS"];
    root = kv["FTP_ROOT"] + "/";
    uid = static_cast<uid_t>(std::atol(kv["FTP_UID"].c_str()));
    gid = static_cast<gid_t>(std::atol(kv["FTP_GID"].c_str()));
    return true;
  }

  TempDir dir_;
};

}  // namespace tw::test
