// The desktop program's command line: reading the arguments, and whole
// starts of the program as users and scripts make them (exit codes,
// messages, the runner, the hand-over to a first instance, power-off and
// the window channel as seen by tidewell-monitor).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/tidewell_program.h"
#include "core/command_line_info.h"
#include "core/config.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "engine/runner_launch.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Checks the command line at two levels: the argument reader directly, then the installed program
// started as a child process. The fixture saves profiles to a scratch configuration on disk, and
// each program run is judged by its exit code and captured output. Some cases have the test play a
// neighbour of the program, such as the first instance, the holder of a running marker or the
// power-off command. Profiles must be saved before the child starts, and the private runtime
// folder reaches it through the environment.
TEST(CommandLineInfo, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    bool enabled, no_log, shutdown, all, mark;
    std::vector<std::string> profiles;
  };
  const std::vector<Case> cases = {
      {{"/NOLOG"}, false, true, false, false, false, {}},
      {{"/DEBUG"}, false, false, false, false, false, {}},
      {{"/MARKASUNCHANGED", "/SHUTDOWN"}, false, false, true, false, true, {}},
      {{"/ALLPROFILE", "/PROFILE:A"}, true, false, false, true, false, {"A"}},
      {{"/PROFILE:My Docs", "/PROFILE:\"Quoted Name\"", "/PROFILE:0002"},
       true,
       false,
       false,
       false,
       false,
       {"My Docs", "Quoted Name", "0002"}},
      // Contained anywhere; the first option of the table wins.
      {{"x/PROFILE:B/NOLOG"}, false, true, false, false, false, {}},
      {{"--/SHUTDOWN--"}, false, false, true, false, false, {}},
      // The name is everything after the first "/PROFILE:".
      {{"/PROFILE:a/PROFILE:b"}, true, false, false, false, false, {"a/PROFILE:b"}},
      {{"/PROFILE:"}, true, false, false, false, false, {""}},
      // Case-sensitive; anything else is ignored.
      {{"/profile:x", "PROFILE:x", "/nolog", "-v", ""}, false, false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    TCommandLineInfo info;
    // Add is expected to return true for ignored arguments too, so a stray word never fails the
    // start.
    for (const auto& a : c.args) EXPECT_TRUE(info.Add(a));
    EXPECT_EQ(info.Enabled, c.enabled);
    EXPECT_EQ(info.NoLog, c.no_log);
    EXPECT_EQ(info.Shutdown, c.shutdown);
    EXPECT_EQ(info.AllProfile, c.all);
    EXPECT_EQ(info.MarkAsUnchanged, c.mark);
    std::vector<std::string> names;
    // NextProfile hands out one name per call in the order given. An empty name still counts as an
    // entry, so a bare "/PROFILE:" yields one empty string and not an empty list.
    std::string name;
    while (info.NextProfile(name)) names.push_back(name);
    EXPECT_EQ(names, c.profiles);
  }
}

// A scratch configuration with profiles whose server refuses at once, and a
// runtime folder of our own so no real window or monitor hears the runs.
class TidewellProgram : public ::testing::Test {
 protected:
  void SetUp() override { TConfig::GetInstance()->Load(); }
  // The configuration is a single shared instance, so it is dropped after each test and the next
  // one loads from its own folder.
  void TearDown() override { TConfig::DeleteInstance(); }
  // Writes the profile to disk only. A test that wants it in its own process must load the profile
  // list afterwards.
  void AddUnreachableProfile(const std::string& id, const std::string& name) {
    TProfile p(TConfig::GetInstance()->Profiles());
    p.ID = id;
    p.Name = name;
    p.FTPSite.Address = "127.0.0.1";
    // Nothing is expected to listen on this loopback port, so the connection is refused and the
    // run fails quickly with code 2 without needing a server.
    p.FTPSite.Port = 1;
    p.FTPSite.Timeout = 5;
    fs::create_directories(scratch_.path() + name);
    p.Folders->Add(scratch_.path() + name, "/nowhere");
    ASSERT_TRUE(p.Save());
  }
  std::string Runtime() const { return runtime_.path(); }

  ScopedConfigDir config_;
  TempDir runtime_;
  // Must stay below runtime_, whose path it reads while being built. Members are destroyed in
  // reverse, so the variable is restored before the folder goes.
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path()};
  TempDir scratch_;
};

TEST_F(TidewellProgram, ExitCodesAndMessages) {
  AddUnreachableProfile("0001", "Broken");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err, not_err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "tidewell 1.0.0.0", "", ""},
      {{"--help"}, 0, "/PROFILE:<name>", "", ""},
      {{}, 7, "", "not available in this build", ""},
      {{"/NOLOG"}, 7, "", "not available in this build", ""},
      // An unknown name stops the list: later names do not run.
      {{"/PROFILE:Nope", "/PROFILE:Broken"}, 5, "", "does not exist: Nope", "Broken"},
      // The runner's own code comes through; found by name ignoring case or by number.
      {{"/PROFILE:broken"}, 2, "", "Completed with errors: Broken (2)", ""},
      {{"/PROFILE:1"}, 2, "", "Completed with errors: Broken (2)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    // RunProgram leaves exit_code at -1 when the child cannot start or dies by a signal, so a
    // crash matches no row.
    ProgramResult r = RunProgram(TidewellExe(), c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty expected text is found at position 0, so rows that leave out or err empty do not
    // constrain that stream.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The guard is needed because searching for an empty string always succeeds, which would fail
    // each row without a forbidden text.
    if (!c.not_err.empty()) {
      EXPECT_EQ(r.err.find(c.not_err), std::string::npos) << r.err;
    }
  }
}

TEST_F(TidewellProgram, MissingRunnerIsAClearErrorNotSuccess) {
  AddUnreachableProfile("0001", "Broken");
  TempDir bin;
  // The program is copied alone into an empty folder, so the runner it looks for beside itself is
  // not there. The message must name that exact path.
  fs::copy_file(TidewellExe(), bin.file("tidewell"));
  fs::permissions(bin.file("tidewell"), fs::perms::owner_all);
  ProgramResult r = RunProgram(bin.file("tidewell"), {"/PROFILE:Broken"});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_NE(r.err.find(bin.file("runnel")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

TEST_F(TidewellProgram, RunnerStartAndStopRequest) {
  AddUnreachableProfile("0001", "Broken");
  // The profile was saved through a separate object, so the shared list has to be read from disk
  // before Find can return it.
  TConfig::GetInstance()->Profiles()->Load();
  TProfile* profile = TConfig::GetInstance()->Profiles()->Find("Broken");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(RunnerCommandLine(*profile, rtCommandLine, true),
            (std::vector<std::string>{std::string(TW_BIN_DIR) + "/runnel", "/id=0001", "/type=3",
                                      "/debug=1", "/ent=0"}));

  // The last run's activity record goes before a new runner starts.
  const std::string activity = TConfig::GetInstance()->LogFolder() + "0001.activity";
  WriteAll(activity, "old");
  TProcess runner;
  std::string error;
  ASSERT_TRUE(StartRunner(*profile, rtCommandLine, runner, &error)) << error;
  EXPECT_FALSE(fs::exists(activity));
  // The exit code is read only once the runner has ended by itself; a timeout stops the test here.
  ASSERT_EQ(runner.Wait(20000), TWaitResult::Exited);
  EXPECT_EQ(runner.ExitCode(), 2);

  // A stop request only for a profile that runs: a stale one would cancel
  // its next run at once.
  const std::string stop = TConfig::GetInstance()->ConfigFolder() + "0001_STOP";
  EXPECT_FALSE(RequestStop(*profile));
  EXPECT_FALSE(fs::exists(stop));
  // The test holds the profile's running marker itself, which makes the profile look busy without
  // a real runner. RequestStop then changes from refusing to writing the stop file.
  TFileLock running(TConfig::GetInstance()->TrackingPath() + "0001.running");
  ASSERT_TRUE(running.Lock(true, false));
  EXPECT_TRUE(RequestStop(*profile));
  EXPECT_TRUE(fs::exists(stop));
}

TEST_F(TidewellProgram, SecondInteractiveStartHandsShowToTheFirst) {
  std::mutex m;
  std::vector<std::string> requests;
  TSingleInstance first;
  ASSERT_TRUE(first.Acquire([&](const std::string& r) {
    // The request may arrive on another thread while the test thread waits for the child, so both
    // sides take the mutex.
    std::lock_guard<std::mutex> g(m);
    requests.push_back(r);
  })) << first.LastError();
  ProgramResult r = RunProgram(TidewellExe(), {});
  // The same start without a first instance ends with 7, so 0 here shows that the hand-over took
  // place.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(requests, std::vector<std::string>{"show"});
}

TEST_F(TidewellProgram, ShutdownPowersOffOnlyWhenAsked) {
  AddUnreachableProfile("0001", "Broken");
  TempDir tools;
  const std::string record = tools.file("calls");
  WriteAll(tools.file("systemctl"), "#!/bin/sh\necho \"$@\" >> " + record + "\n");
  chmod(tools.file("systemctl").c_str(), 0700);
  ProgramResult r;
  {
    // The override lives only in this block; both runs inherit it, and the real power-off command
    // is never reached.
    ScopedEnv systemctl("TIDEWELL_SYSTEMCTL", tools.file("systemctl"));
    r = RunProgram(TidewellExe(), {"/PROFILE:Broken"});
    EXPECT_FALSE(fs::exists(record)) << "no power-off without /SHUTDOWN";
    r = RunProgram(TidewellExe(), {"/SHUTDOWN", "/PROFILE:Broken"});
  }
  EXPECT_EQ(r.exit_code, 2) << "the run's outcome stays the exit code";
  // Comparing the whole file also proves there was a single call, as a second would add another
  // line.
  EXPECT_EQ(ReadAll(record), "poweroff -i\n");
  EXPECT_NE(r.err.find("Completed with errors"), std::string::npos) << r.err;
}

TEST_F(TidewellProgram, MonitorPrintsWhatTheRunnerReports) {
  AddUnreachableProfile("0001", "Broken");
  TempDir io;
  pid_t monitor = SpawnProgram(std::string(TW_BIN_DIR) + "/tidewell-monitor", {}, io.file("out"),
                               io.file("err"));
  ASSERT_GT(monitor, 0);
  const std::string socket = Runtime() + "TidewellGUIResponse";
  // Waits up to 100 times 50 ms, about 5 seconds, for the monitor to open its socket. Starting the
  // program earlier could lose the first state change.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(socket)) << ReadAll(io.file("err"));

  ProgramResult r = RunProgram(TidewellExe(), {"/PROFILE:Broken"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // The monitor runs until told to stop, so the signal must come before waitpid. Its output is
  // read after it has ended, when everything is written.
  kill(monitor, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(monitor, &status, 0), monitor);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string out = ReadAll(io.file("out"));
  const size_t started = out.find("utProfileStateChanged id=0001 state=psStarted runningType=3");
  const size_t stopped = out.find("utProfileStateChanged id=0001 state=psStopped runningType=3");
  // Both positions are checked first because npos is the largest value: a missing stop line would
  // otherwise pass the order check below.
  EXPECT_NE(started, std::string::npos) << out;
  EXPECT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(started, stopped) << out;
  EXPECT_FALSE(fs::exists(socket)) << "the monitor removes its socket when it ends";
}

}  // namespace
}  // namespace tw::test
