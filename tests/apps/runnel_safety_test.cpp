// What a run tells and leaves behind, seen from outside the runner: a run
// that left folders out says so in its exit code and log, names from a
// server reach the log and the terminal only with their control characters
// escaped, and the configuration folder stays its user's alone.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/runner_harness.h"

namespace tw::test {
namespace {

constexpr int kCommandLineRun = 3;

// Runs the runner with a terminal as its standard error, the way a person
// starts it; returns the exit code and what the terminal received.
int RunOnTerminal(const std::string& id, std::string& output) {
  const std::string exe = std::string(TW_BIN_DIR) + "/runnel";
  const std::string id_arg = "/id=" + id;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), id_arg.c_str(), "/type=3", "/debug=0", "/ent=0", nullptr);
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the runner has ended and the terminal is closed
  }
  close(master);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Lines of a text, split at LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.push_back(text.substr(start));
  return lines;
}

TEST(RunnerPartialRun, AFolderThatCannotBeListedMakesTheRunEndWithOneAndSaysWhy) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kSftp, "PartialRun", "3201", true);
  setup.profile->SyncMethod.Value = smvBiSync;
  ASSERT_TRUE(setup.Save());
  setup.env.PutRemote("ok.txt", "ok");
  setup.env.PutRemote("locked/a.txt", "a");
  setup.env.PutRemote("locked2/b.txt", "b");
  setup.env.PutLocal("mine.txt", "m");

  EXPECT_EQ(RunRunner(setup.profile->ID, kCommandLineRun), 0);
  const std::string clean = ReadRunLog(setup);
  EXPECT_EQ(clean.find("could not be listed"), std::string::npos) << clean;

  chmod((setup.remote_fs + "locked").c_str(), 0);
  chmod((setup.remote_fs + "locked2").c_str(), 0);
  setup.env.PutLocal("later.txt", "l");
  EXPECT_EQ(RunRunner(setup.profile->ID, kCommandLineRun), 1);
  chmod((setup.remote_fs + "locked").c_str(), 0755);
  chmod((setup.remote_fs + "locked2").c_str(), 0755);
  // The rest of the work is done all the same.
  EXPECT_EQ(ReadAll(setup.remote_fs + "later.txt"), "l");
  const std::string log = ReadRunLog(setup);
  const std::string second = log.substr(log.rfind("PROFILE:"));
  EXPECT_NE(second.find("Runtime exclusion."), std::string::npos) << second;
  EXPECT_NE(second.find("Some folders could not be listed and were left out: 2"), std::string::npos)
      << second;
}

// The name carries a screen-clearing escape sequence and a line break
// followed by what would pass for a log line of its own.
TEST(RunnerNames, ControlCharactersOfAServersNameReachNeitherTheLogNorTheTerminal) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kSftp, "HostileNames", "3202");
  setup.profile->SyncMethod.Value = smvUpdateLocal;
  // KB/s: the file takes a few refreshes of the progress line, which names it.
  setup.profile->TransferLimit = 64;
  ASSERT_TRUE(setup.Save());
  const std::string name = "a\x1b[2Jb\nforged.txt";
  const std::string escaped = "a\\x1B[2Jb\\x0Aforged.txt";
  setup.env.PutRemote(name, std::string(160 * 1024, 'x'));

  std::string terminal;
  EXPECT_EQ(RunOnTerminal(setup.profile->ID, terminal), 0) << terminal;
  EXPECT_TRUE(std::filesystem::exists(setup.local + name));

  const std::string log = ReadRunLog(setup);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_NE(log.find(escaped), std::string::npos) << log;
  for (const std::string& line : Lines(log))
    EXPECT_NE(line.rfind("forged.txt", 0), 0u) << "forged log line: " << line;

  // The console's own sequence (carriage return, clear to the end of the
  // line) is the only one; the name shows escaped in the progress line.
  EXPECT_EQ(terminal.find("\x1b[2J"), std::string::npos) << terminal;
  EXPECT_EQ(ReplaceAll(terminal, "\x1b[K", "").find('\x1b'), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(escaped), std::string::npos) << terminal;
  for (const std::string& line : Lines(terminal))
    EXPECT_NE(line.rfind("forged.txt", 0), 0u) << "forged terminal line: " << line;
}

// Every folder and file in the configuration folder after a run, with its
// mode when that is not the private one.
std::vector<std::string> NotPrivate(const std::string& root) {
  std::vector<std::string> paths = {root};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.push_back(entry.path().string());
  std::vector<std::string> found;
  for (const std::string& path : paths) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    const unsigned mode = st.st_mode & 07777;
    const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
    if (mode != want) {
      char text[16];
      std::snprintf(text, sizeof text, " %04o", mode);
      found.push_back(path + text);
    }
  }
  return found;
}

TEST(RunnerConfigurationFolder, EverythingInItIsPrivateWhileSyncedFilesFollowTheUmask) {
  const mode_t old_umask = umask(022);
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "PrivateConfig", "3203");
  setup.profile->SyncMethod.Value = smvBiSync;
  ASSERT_TRUE(setup.Save());
  setup.env.PutRemote("sub/r.txt", "r");
  setup.env.PutLocal("l.txt", "l");
  const std::string config = TConfig::GetInstance()->ConfigFolder();
  // A folder an older version left open, and debug mode switched on the way
  // users do it: an empty Debug.txt made with the shell's modes.
  ASSERT_TRUE(std::filesystem::create_directories(config + "Debug"));
  std::filesystem::create_directories(config + "log");
  WriteAll(config + "Debug/Debug.txt", "");
  for (const char* path : {"", "log", "profiles", "Debug"}) chmod((config + path).c_str(), 0755);
  chmod((config + "Debug/Debug.txt").c_str(), 0644);

  EXPECT_EQ(RunRunner(setup.profile->ID, kCommandLineRun), 0);
  umask(old_umask);
  EXPECT_EQ(NotPrivate(config), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(config + "log/PrivateConfig.log"));
  EXPECT_GT(std::filesystem::file_size(config + "Debug/Debug.txt"), 0u);

  struct stat st {};
  ASSERT_EQ(stat((setup.local + "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((setup.local + "sub/r.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace tw::test
