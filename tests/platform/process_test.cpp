/*
 * Starts real programs and checks how they are launched, waited for, ended and found by name, and
 * also how command lines are split and helper commands are run. Most cases follow one path: Start
 * returns 0 or an errno value, Wait collects the ended child, and the exit code or signal is read
 * after that. What a child inherited is read from /proc while a long sleep keeps it alive, so
 * these cases need Linux. The systemctl path outlives a single call, so the power-off case clears
 * it before it ends.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace tw {
namespace {

// Every entry in the fd folder of /proc is named after one open descriptor number. The iterator
// throws if the process is gone, so a child that died early shows as an exception and not as an
// empty set.
std::set<std::string> OpenDescriptors(TProcessId pid) {
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(e.path().filename().string());
  return fds;
}

// The program may still be opening and closing files of its own (locale
// data) just after it starts; an inherited descriptor stays.
std::set<std::string> SettledDescriptors(TProcessId pid) {
  std::set<std::string> fds = OpenDescriptors(pid);
  // Polls at most 100 times with pauses of 10 ms, about one second in all, and stops early once
  // three or fewer are open. A leaked descriptor keeps the count above three, so the last set is
  // returned and the caller's comparison names it.
  for (int i = 0; i < 100 && fds.size() > 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds = OpenDescriptors(pid);
  }
  return fds;
}

std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  // With an error code given, a link that cannot be read yields an empty path and no exception, so
  // the comparison in the caller fails with a readable text.
  return std::filesystem::read_symlink(path, ec).string();
}

void WriteScript(const std::string& path, const std::string& body) {
  test::WriteAll(path, "#!/bin/sh\n" + body);
  // Without the execute bit the script could not be started as a program.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(Process, ExitCodesAndStartErrors) {
  struct Case {
    std::vector<std::string> argv;
    bool search_path;
    int start_rc;
    // The value -1 only fills the rows where Start fails; the loop moves on before it would be
    // compared.
    int exit_code;
  } cases[] = {
      {{"/bin/true"}, false, 0, 0},
      {{"/bin/sh", "-c", "exit 3"}, false, 0, 3},
      {{"/bin/sh", "-c", "kill -TERM $$"}, false, 0, 128 + SIGTERM},
      {{"true"}, true, 0, 0},
      {{"true"}, false, ENOENT, -1},  // not looked up unless asked
      {{"/no/such/program"}, true, ENOENT, -1},
      {{"/etc/passwd"}, false, EACCES, -1},
      {{}, false, EINVAL, -1},
      {{""}, true, EINVAL, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    TProcess p;
    TSpawnOptions o;
    o.search_path = c.search_path;
    // A program that cannot be executed is reported here as an errno value, not later as an exit
    // code of the child.
    ASSERT_EQ(p.Start(c.argv, o), c.start_rc);
    EXPECT_EQ(p.Started(), c.start_rc == 0);
    if (c.start_rc != 0) {
      // With no child to wait for, the answer is a failure and not a time-out, even at a limit of
      // 0.
      EXPECT_EQ(p.Wait(0), TWaitResult::Failed);
      continue;
    }
    ASSERT_EQ(p.Wait(10000), TWaitResult::Exited);
    EXPECT_EQ(p.ExitCode(), c.exit_code);
    EXPECT_FALSE(p.Running());
  }
}

TEST(Process, ChildInheritsOnlyStdio) {
  test::TempDir dir;
  test::WriteAll(dir.file("f"), "x");
  int fd = open(dir.file("f").c_str(), O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  // The copy made by dup2 is inheritable as well, so both fd and 9 would reach the child unless
  // Start keeps them back.
  ASSERT_EQ(dup2(fd, 9), 9);
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hidden" : "plain");
    TProcess p;
    TSpawnOptions o;
    o.hide = hide;
    ASSERT_EQ(p.Start({"/bin/sleep", "30"}, o), 0);
    EXPECT_EQ(SettledDescriptors(p.Pid()), (std::set<std::string>{"0", "1", "2"}));
    std::string base = "/proc/" + std::to_string(p.Pid()) + "/fd/";
    for (const char* n : {"0", "1", "2"}) {
      // A hidden child gets /dev/null for all three streams. Otherwise they must be the test's
      // own, compared by link target so that it does not matter whether the test runs in a
      // terminal or with its output redirected.
      if (hide)
        EXPECT_EQ(LinkTarget(base + n), "/dev/null");
      else
        EXPECT_EQ(LinkTarget(base + n), LinkTarget(std::string("/proc/self/fd/") + n));
    }
    EXPECT_EQ(p.Kill(), 0);
    EXPECT_EQ(p.Wait(5000), TWaitResult::Exited);
  }
  close(9);
  close(fd);
}

TEST(Process, StartsInTheGivenFolder) {
  test::TempDir dir;
  std::string here = std::filesystem::current_path().string();
  // The cwd link in /proc shows the path with symbolic links resolved, so the expected folder is
  // resolved in the same way.
  std::string there = std::filesystem::canonical(dir.path()).string();
  struct Case {
    std::string working_dir;
    int start_rc;
    std::string expected;
  } cases[] = {{"", 0, here}, {dir.path(), 0, there}, {dir.file("missing"), ENOENT, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.working_dir);
    TProcess p;
    TSpawnOptions o;
    o.working_dir = c.working_dir;
    // The program exists in all three rows, so ENOENT in the last one can only come from the
    // missing working folder.
    ASSERT_EQ(p.Start({"/bin/sleep", "30"}, o), c.start_rc);
    if (c.start_rc != 0) continue;
    EXPECT_EQ(LinkTarget("/proc/" + std::to_string(p.Pid()) + "/cwd"), c.expected);
    p.Kill();
    p.Wait(5000);
  }
}

TEST(Process, IgnoredSignalsAreNotPassedOn) {
  // A caller that ignores SIGPIPE (every network client does) must not
  // start programs that cannot be stopped by a closed pipe.
  struct sigaction ignore {
  }, old{};
  // An ignored signal stays ignored across exec, unlike a handler, which is reset. Start therefore
  // has to restore the default for the child.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  TProcess p;
  // The shell signals itself. Were SIGPIPE still ignored, it would go on to "exit 0" and no ending
  // signal would be reported.
  int rc = p.Start({"/bin/sh", "-c", "kill -PIPE $$; exit 0"});
  // Restored before the fatal checks, which would otherwise leave the function with SIGPIPE
  // ignored for the tests that follow.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(p.Wait(10000), TWaitResult::Exited);
  EXPECT_EQ(p.TermSignal(), SIGPIPE);
}

TEST(Process, TimeOutThenTerminateOrKill) {
  struct Case {
    bool kill;
    int signal;
  } cases[] = {{false, SIGTERM}, {true, SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    TProcess p;
    ASSERT_EQ(p.Start({"/bin/sleep", "30"}), 0);
    // A time-out leaves the child running and the object usable, so the same object can then end
    // it and wait again.
    EXPECT_EQ(p.Wait(50), TWaitResult::TimedOut);
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(c.kill ? p.Kill() : p.Terminate(), 0);
    ASSERT_EQ(p.Wait(5000), TWaitResult::Exited);
    EXPECT_EQ(p.TermSignal(), c.signal);
    // An end by signal is mapped to 128 plus its number: 143 for SIGTERM (15) and 137 for SIGKILL
    // (9).
    EXPECT_EQ(p.ExitCode(), 128 + c.signal);
    // Reaped: its id is free for others and must not be signalled.
    EXPECT_EQ(p.Kill(), ESRCH);
    EXPECT_EQ(p.Terminate(), ESRCH);
  }
}

TEST(Process, KillReachesAnEndlessWaitInAnotherThread) {
  TProcess p;
  ASSERT_EQ(p.Start({"/bin/sleep", "30"}), 0);
  TWaitResult result = TWaitResult::Failed;
  std::thread waiter([&] { result = p.Wait(-1); });
  // Gives the other thread time to enter Wait. Kill must get through while that call is blocked,
  // and the result is read only after join, which orders the two threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.Kill(), 0);
  waiter.join();
  EXPECT_EQ(result, TWaitResult::Exited);
  EXPECT_EQ(p.TermSignal(), SIGKILL);
}

TEST(Process, FindsRunningProgramsByExecutableName) {
  test::TempDir dir;
  std::string exe = dir.file("TwNap.exe");
  std::filesystem::copy_file("/bin/sleep", exe);
  TProcess p;
  // argv[0] says nothing about the executable; the name comes from the file.
  ASSERT_EQ(p.Start({exe, "30"}), 0);
  ASSERT_EQ(ProcessExecutableName(p.Pid()), "TwNap.exe");

  // The folder, outer blanks, letter case and one ".exe" ending make no difference, but the rest
  // must match in full: neither the start "TwNa" nor the end "Nap.exe" is enough, and a doubled
  // ending is not cut twice.
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"twnap", true}, {" TwNap.EXE ", true},    {"/elsewhere/twnap", true},
               {"TwNa", false}, {"TwNap.exe.exe", false}, {"Nap.exe", false},
               {"", false}};
  auto found = [&](const std::string& name) {
    auto ids = FindProcessesByName(name);
    // Other programs may carry the name too, so only the presence of this child's id is checked.
    return std::find(ids.begin(), ids.end(), p.Pid()) != ids.end();
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.name), c.found) << c.name;

  // Updated or removed while it runs: still the same program.
  std::filesystem::remove(exe);
  // Linux adds " (deleted)" to the exe link in /proc once the file is removed, and the name still
  // has to match.
  EXPECT_TRUE(found("twnap"));
  EXPECT_TRUE(ProcessAlive(p.Pid()));

  // Ended but not reaped yet: it no longer runs, so it is not found.
  ASSERT_EQ(KillProcessId(p.Pid()), 0);
  // Waiting by id must not collect the child, because the Wait on the object below still expects
  // to see it exit.
  EXPECT_TRUE(WaitProcessIdEnd(p.Pid(), 5000));
  EXPECT_FALSE(ProcessAlive(p.Pid()));
  EXPECT_FALSE(found("twnap"));
  EXPECT_EQ(p.Wait(5000), TWaitResult::Exited);
}

TEST(Process, ForeignProcessCallsRefuseGroupIds) {
  // kill() would take these as "my process group" and "everybody".
  for (TProcessId id : {TProcessId(0), TProcessId(-1), TProcessId(-getpid())}) {
    EXPECT_EQ(TerminateProcessId(id), EINVAL);
    EXPECT_EQ(KillProcessId(id), EINVAL);
    EXPECT_FALSE(ProcessAlive(id));
  }
  EXPECT_TRUE(ProcessAlive(getpid()));
  // The process asks about itself, so this wait can only run into its 20 ms limit.
  EXPECT_FALSE(WaitProcessIdEnd(getpid(), 20));
}

TEST(Process, SplitCommandLineLikeWindowsPrograms) {
  using V = std::vector<std::string>;
  struct Case {
    // Written with C escapes, so each backslash of the command line shows as two. The row for 2n
    // backslashes stands for p a\\"b c": the two backslashes become one, the quote opens a group
    // that keeps the blank, and the single argument a\b c results.
    const char* line;
    V args;
  } cases[] = {
      {"", V{}},
      {" \t ", V{}},
      {"prog", V{"prog"}},
      {"\"/opt/my tool/run\" a  b\tc ", V{"/opt/my tool/run", "a", "b", "c"}},
      // The program name knows no escapes; its quotes only group.
      {"\"C:\\dir\\\" x", V{"C:\\dir\\", "x"}},
      {"p\"a b\"c d", V{"pa bc", "d"}},
      {"p \"a b\" \"\" \"unclosed arg", V{"p", "a b", "", "unclosed arg"}},
      {"p a\"b c\"d", V{"p", "ab cd"}},
      {"p \"say \"\"hi\"\"\"", V{"p", "say \"hi\""}},
      // 2n backslashes + quote: n backslashes, the quote groups.
      {"p a\\\\\"b c\"", V{"p", "a\\b c"}},
      // 2n+1 backslashes + quote: n backslashes and a literal quote.
      {"p a\\\\\\\"b c", V{"p", "a\\\"b", "c"}},
      {"p \\\"x\\\"", V{"p", "\"x\""}},
      // Backslashes before anything else are plain.
      {"p a\\\\b\\ c\\\\", V{"p", "a\\\\b\\", "c\\\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(Process, EnvironmentStringsKeepWholeEntries) {
  setenv("TW_PROC_ENV_TEST", "a=b", 1);
  auto env = EnvironmentStrings();
  // The list was taken before, so removing the variable must not change it. The value itself holds
  // "=", which shows that an entry is not cut there.
  unsetenv("TW_PROC_ENV_TEST");
  EXPECT_NE(std::find(env.begin(), env.end(), "TW_PROC_ENV_TEST=a=b"), env.end());
  std::string path = std::string("PATH=") + std::getenv("PATH");
  EXPECT_NE(std::find(env.begin(), env.end(), path), env.end());
}

TEST(Process, PowerOffRunsTheReplaceableSystemctl) {
  test::TempDir dir;
  std::string tool = dir.file("systemctl");
  std::string args = dir.file("args");
  WriteScript(tool, "echo \"$@\" > '" + args + "'\nexit ${TW_FAKE_RC:-0}\n");
  SetSystemctlPath(tool);
  std::string message;

  EXPECT_TRUE(PowerOff(&message)) << message;
  EXPECT_EQ(message, "");
  EXPECT_EQ(test::ReadAll(args), "poweroff -i\n");

  setenv("TW_FAKE_RC", "1", 1);
  EXPECT_FALSE(PowerOff(&message));
  unsetenv("TW_FAKE_RC");
  EXPECT_NE(message.find("code 1"), std::string::npos) << message;

  SetSystemctlPath(dir.file("missing"));
  EXPECT_FALSE(PowerOff(&message));
  EXPECT_NE(message.find("missing"), std::string::npos) << message;

  // The set path wins over the environment, which wins over the default.
  setenv("TIDEWELL_SYSTEMCTL", "/opt/other/systemctl", 1);
  EXPECT_EQ(SystemctlPath(), dir.file("missing"));
  SetSystemctlPath("");
  EXPECT_EQ(SystemctlPath(), "/opt/other/systemctl");
  unsetenv("TIDEWELL_SYSTEMCTL");
  EXPECT_EQ(SystemctlPath(), "systemctl");
  EXPECT_EQ(PowerOffCommand(), (std::vector<std::string>{"systemctl", "poweroff", "-i"}));
}

TEST(Process, RunCapturedCollectsBothStreamsAndEndsARunaway) {
  int status = -1;
  std::string output;
  // Two results are kept apart: the return value tells whether the program could be run in time,
  // and status holds the program's own exit code.
  ASSERT_EQ(RunCaptured({"/bin/sh", "-c", "echo out; echo err >&2; read x; exit 3"}, 10000, &status,
                        &output),
            0);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(output, "out\nerr\n") << "the input is empty, so read returns at once";

  EXPECT_EQ(RunCaptured({"/no/such/program"}, 10000, &status, &output), ENOENT);

  const auto begin = std::chrono::steady_clock::now();
  // The limit of 200 ms is far below the 30 seconds of sleep, so the bound of 5 seconds below
  // shows that the call does not wait for the program's natural end.
  EXPECT_EQ(RunCaptured({"/bin/sleep", "30"}, 200, &status, &output), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tw
