#pragma once
// Starts the project's private sshd (scripts/test-servers/sshd.sh) once per
// test program and stops it at the end, which also removes the throw-away
// password account. Tests skip when sshd is not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/test_server.h"
#include "support/temp_dir.h"

namespace tw::test {

class SshdServer {
 public:
  static std::string Binary() {
    if (const char* p = std::getenv("SSHD")) return p;
    return "/usr/sbin/sshd";
  }
  static bool Installed() { return access(Binary().c_str(), X_OK) == 0; }

  // The running server, started on first use; nullptr (with `why`) when it
  // cannot run.
  static SshdServer* Get(std::string& why) { return SharedServer<SshdServer>(why); }
  static std::string NotInstalledText() { return "sshd is not installed (" + Binary() + ")"; }

  ~SshdServer() { Run("stop"); }

  int port = 0;
  std::string user;              // key log-on
  std::string keys;              // folder of the client keys, trailing "/"
  std::string key_passphrase;    // of the *_pass keys
  std::string host_key_file;     // the server's public host key
  std::string root;              // scratch folder on the server, trailing "/"
  std::string pw_user, pw_pass;  // empty when password log-on is not set up
  int fake_port = 0;             // the scripted server of tests/data/sftp; 0 without python3
  std::string folder() const { return dir_.path() + "server/"; }

 private:
  friend SshdServer* SharedServer<SshdServer>(std::string&);

  std::string Run(const std::string& verb) {
    std::string cmd;
    // A second port with a scripted server, for tests of misbehaving ones.
    if (access("/usr/bin/python3", X_OK) == 0)
      cmd = "FAKE_SFTP_SERVER='/usr/bin/python3 " + std::string(TW_TEST_DATA_DIR) +
            "/sftp/hostile_sftp_server.py' ";
    // Every test process starts its own server; the keys are made once.
    cmd += "SSHD_KEYS_DIR='" + std::string(TW_BIN_DIR) + "/../test-sshd-keys' ";
    cmd += std::string(TW_SOURCE_DIR) + "/scripts/test-servers/sshd.sh " + verb + " " +
           dir_.path() + "server 2>&1";
    return RunCommand(cmd);
  }

  bool Start(std::string& why) {
    // The password account is not root: it must be able to reach the
    // server's folders.
    chmod(dir_.path().c_str(), 0755);
    std::string out = Run("start");
    std::map<std::string, std::string> kv = ParseKeyValues(out);
    if (!kv.count("SSH_PORT")) {
      why = "sshd did not start: " + out;
      return false;
    }
    port = std::atoi(kv["SSH_PORT"].c_str());
    user = kv["SSH_USER"];
    keys = kv["SSH_KEYS"] + "/";
    key_passphrase = kv["SSH_KEY_PASSPHRASE"];
    host_key_file = kv["SSH_HOST_KEY"];
    root = kv["SSH_ROOT"] + "/";
    pw_user = kv["SSH_PW_USER"];
    pw_pass = kv["SSH_PW_PASS"];
    fake_port = std::atoi(kv["SSH_FAKE_PORT"].c_str());
    return true;
  }

  TempDir dir_;
};

}  // namespace tw::test
