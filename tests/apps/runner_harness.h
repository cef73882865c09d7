#pragma once
// Drives whole runs of the runner program in tests: a scratch configuration
// folder, a profile on one of the loopback servers (ProFTPD, vsftpd, sshd),
// both trees as maps, and the runner started as its own process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/config.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "core/str_utils.h"
#include "net/proftpd_server.h"
#include "net/sshd_server.h"
#include "net/test_server.h"
#include "net/vsftpd_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tw::test {

namespace fs = std::filesystem;

// Relative path -> content; folders end with "/" and have no content.
using Tree = std::map<std::string, std::string>;

inline Tree ReadTree(const std::string& root) {
  Tree t;
  if (!fs::exists(root)) return t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = ReadAll(it->path().string());
  }
  return t;
}

inline std::string Show(const Tree& t) {
  std::string s;
  for (const auto& [k, v] : t) {
    s += "  " + k;
    if (k.back() != '/')
      s += v.size() > 40 ? " (" + std::to_string(v.size()) + " bytes)" : " = \"" + v + "\"";
    s += "\n";
  }
  return s.empty() ? "  (empty)\n" : s;
}

// Every write gets a distinct modification time in a minute of its own, so
// that changes never hide inside a server's time stamps (vsftpd lists them
// to the minute).
class Clock {
 public:
  Clock()
      : next_(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() -
              100000) {}
  void Stamp(const std::string& path) {
    struct timeval tv[2] = {{static_cast<time_t>(next_), 0}, {static_cast<time_t>(next_), 0}};
    utimes(path.c_str(), tv);
    next_ += 60;
  }

 private:
  int64_t next_;
};

struct Env {
  std::string local;   // trailing "/"
  std::string remote;  // file-system path of the remote folder, trailing "/"
  Clock* clock;
  // The server's log-on account when file permissions apply to it: what a
  // test puts into the remote tree is given to that account, as if it had
  // been uploaded, so that the server may overwrite and delete it.
  uid_t remote_uid = static_cast<uid_t>(-1);
  gid_t remote_gid = static_cast<gid_t>(-1);

  void Put(const std::string& base, const std::string& rel, const std::string& content) {
    std::string path = base + rel;
    fs::create_directories(fs::path(path).parent_path());
    WriteAll(path, content);
    clock->Stamp(path);
    if (base == remote) GiveToServer(rel);
  }
  // The file or folder `rel` and every folder above it in the remote tree.
  void GiveToServer(const std::string& rel) {
    if (remote_uid == static_cast<uid_t>(-1)) return;
    for (fs::path p = rel; !p.empty(); p = p.parent_path())
      EXPECT_EQ(lchown((remote + p.string()).c_str(), remote_uid, remote_gid), 0) << p;
  }
  void PutLocal(const std::string& rel, const std::string& content) { Put(local, rel, content); }
  void PutRemote(const std::string& rel, const std::string& content) { Put(remote, rel, content); }
  void DelLocal(const std::string& rel) { fs::remove_all(local + rel); }
  void DelRemote(const std::string& rel) { fs::remove_all(remote + rel); }
};

// kFtp is ProFTPD, kVsftpd the second FTP server, kSftp OpenSSH.
enum class Proto { kFtp, kSftp, kVsftpd };

inline const char* ProtoName(Proto p) {
  return p == Proto::kFtp ? "Ftp" : p == Proto::kSftp ? "Sftp" : "Vsftpd";
}

// A configuration folder with one profile on the chosen server. Skips the
// test (or fails it when the server is installed but does not start).
class RunnerSetup {
 public:
  // False when the test must end: skip when `skip` is set, else fail; `why`
  // says why.
  // unprivileged: log on as an account that file permissions apply to (the
  // SFTP password account when the tests run as root), so that a folder
  // with mode 000 cannot be listed.
  bool Init(Proto proto, const std::string& name, const std::string& id,
            bool unprivileged = false) {
    TFTPSite& site = NewProfile(name, id);
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    // Both FTP servers take a password log-on from the saved accounts and
    // serve the profile's folder below their root.
    auto ftp_log_on = [&](const auto& server) {
      site.Port = server.port;
      site.UserName = server.user;
      SaveAccount(server.user, server.password);
      remote_fs = server.root + name + "/";
      remote_name = "/" + name;
    };
    if (proto == Proto::kFtp) {
      ProftpdServer* server = Get<ProftpdServer>();
      if (!server) return false;
      ftp_log_on(*server);
    } else if (proto == Proto::kVsftpd) {
      VsftpdServer* server = Get<VsftpdServer>();
      if (!server) return false;
      ftp_log_on(*server);
      owner = server->uid, group = server->gid;
    } else {
      SshdServer* server = Get<SshdServer>();
      if (!server) return false;
      site.Protocol = 1;
      site.Port = server->port;
      if (unprivileged && geteuid() == 0) {
        if (server->pw_user.empty()) {
          skip = true;
          why = "the SFTP password account is not set up";
          return false;
        }
        site.UserName = server->pw_user;
        if (const struct passwd* pw = getpwnam(server->pw_user.c_str()))
          owner = pw->pw_uid, group = pw->pw_gid;
        SaveAccount(server->pw_user, server->pw_pass);
      } else {
        site.UserName = server->user;
        site.CertAuthEnabled = true;
        site.SSHPrivateKeyFile = server->keys + "id_ed25519";
      }
      WriteAll(
          TConfig::GetInstance()->ConfigFolder() + "known_hosts",
          "[127.0.0.1]:" + std::to_string(server->port) + " " + ReadAll(server->host_key_file));
      remote_fs = server->root + name + "/";
      remote_name = remote_fs.substr(0, remote_fs.size() - 1);
    }
    fs::remove_all(remote_fs);
    fs::create_directories(remote_fs);
    chmod(remote_fs.c_str(), 0777);
    AddFolderPair();
    env = Env{local, remote_fs, &clock, owner, group};
    env.GiveToServer(".");
    return true;
  }

  // A profile on the scripted FTP server at `port` (net/scripted_ftp_server.h),
  // which takes any log-on and serves what its script says; the remote tree
  // exists only in that script.
  void InitScripted(int port, const std::string& name, const std::string& id) {
    TFTPSite& site = NewProfile(name, id);
    site.Port = port;
    site.UserName = "u";
    SaveAccount("u", "p");
    remote_name = "/" + name;
    AddFolderPair();
    env = Env{local, std::string(), &clock};
  }

  bool Save() { return profile->Save(); }

  // The shared server; nullptr, with `why` and `skip` set, when it cannot run.
  template <class Server>
  Server* Get() {
    Server* server = Server::Get(why);
    if (!server) skip = !Server::Installed();
    return server;
  }

  TFTPSite& NewProfile(const std::string& name, const std::string& id) {
    TConfig::GetInstance()->Load();
    profile = std::make_unique<TProfile>(TConfig::GetInstance()->Profiles());
    profile->ID = id;
    profile->Name = name;
    profile->ThreadNumber = 3;
    TFTPSite& site = profile->FTPSite;
    site.Address = "127.0.0.1";
    site.Anonymous = false;
    site.Timeout = 20;
    return site;
  }
  void SaveAccount(const std::string& user, const std::string& password) {
    TAccountItem* account = TAccount::GetInstance()->Add();
    account->Address = "127.0.0.1";
    account->UserName = user;
    account->Password = password;
    TAccount::GetInstance()->Save(account);
  }
  void AddFolderPair() {
    local = scratch.path() + "local/";
    fs::create_directories(local);
    profile->Folders->Add(local.substr(0, local.size() - 1), remote_name);
  }

  ~RunnerSetup() {
    profile.reset();
    TAccount::DeleteInstance();
    TConfig::DeleteInstance();
  }

  ScopedConfigDir config;
  TempDir scratch;
  bool skip = false;
  std::string why;
  std::unique_ptr<TProfile> profile;
  std::string local;        // trailing "/"
  std::string remote_fs;    // where the server keeps the profile's files
  std::string remote_name;  // the same folder as the profile names it
  Clock clock;
  Env env;
};

// Ends the calling test when Init failed.
#define TW_INIT_RUNNER(setup, ...)                   \
  do {                                               \
    if (!(setup).Init(__VA_ARGS__)) {                \
      if ((setup).skip) GTEST_SKIP() << (setup).why; \
      FAIL() << (setup).why;                         \
    }                                                \
  } while (0)

// Starts the runner; extra_env entries are "NAME=value", extra_args further
// "/name=value" parameters.
inline pid_t StartRunner(const std::string& id, int type,
                         const std::vector<std::string>& extra_env = {},
                         const std::vector<std::string>& extra_args = {}) {
  std::string exe = std::string(TW_BIN_DIR) + "/runnel";
  std::vector<std::string> args = {exe, "/id=" + id, "/type=" + std::to_string(type), "/debug=0",
                                   "/ent=0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e; ++e) env_strings.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The exit code, or -1 (killed by a signal, or not started).
inline int WaitRunner(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int RunRunner(const std::string& id, int type,
                     const std::vector<std::string>& extra_env = {},
                     const std::vector<std::string>& extra_args = {}) {
  return WaitRunner(StartRunner(id, type, extra_env, extra_args));
}

// Every run's text in the profile's sync log (its default place), with LF
// line ends; "" when there is none yet.
inline std::string ReadRunLog(const RunnerSetup& setup) {
  const std::string path =
      TConfig::GetInstance()->ConfigFolder() + "log/" + setup.profile->Name + ".log";
  if (!fs::exists(path)) return std::string();
  return ReplaceAll(DecodeTextFile(ReadAll(path)), "\r\n", "\n");
}

// Paths of a tree that a run must never leave behind under a final name.
inline std::vector<std::string> Leftovers(const Tree& t) {
  std::vector<std::string> out;
  for (const auto& [k, v] : t)
    if (k.find(".tidewell_buffer") != std::string::npos) out.push_back(k);
  return out;
}

}  // namespace tw::test
