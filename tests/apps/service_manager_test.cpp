// The service manager's command line against a stand-in systemctl: what it
// asks systemctl to do, what it tells the user and the exit code it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/single_instance.h"
#include "support/fake_systemctl.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Serves both as the file name under the user's systemd folder and as the argument expected in
// systemctl calls, so the two kinds of check cannot drift apart.
const std::string kUnit = "TidewellService.service";
// Scripted as systemctl's answer and then looked for in the manager's output, which proves that
// the user gets systemctl's own words.
const std::string kBusDown = "Failed to connect to bus: No medium found";
// Built from kUnit when the program starts, so it has to stay below it: constants in one source
// file are initialised in the order they are written.
const std::string kStartFailed =
    "Job for " + kUnit + " failed because the control process exited with error code.";

// A reply scripted for one systemctl verb. A verb used here must also be in the clean-up list of
// the table test, or its reply would carry over into later cases.
struct Answer {
  std::string verb;
  int status;
  std::string text;
};

// The exit code starts at -1, which no process can return, so a run that never fills it in cannot
// match an expected code.
struct Outcome {
  int exit_code = -1;
  std::string output;
};

// Each test gets a fresh fixture and with it an empty folder tree. The environment variables point
// the manager's home, configuration, lock folder and systemctl into that tree, so the user's real
// service is not touched.
class ServiceManagerTest : public ::testing::Test {
 protected:
  // The manager finds the service program and the desktop beside itself, so
  // it runs from a folder of its own with a stand-in desktop that notes its
  // start.
  ServiceManagerTest()
      : home_("HOME", dir_.path() + "home"),
        config_("XDG_CONFIG_HOME", dir_.path() + "config"),
        runtime_("XDG_RUNTIME_DIR", dir_.path() + "run"),
        data_("TIDEWELL_CONFIG_DIR", dir_.path() + "data"),
        systemctl_("TIDEWELL_SYSTEMCTL", dir_.path() + "systemctl"),
        fake_(dir_.path()) {
    std::filesystem::create_directories(dir_.path() + "bin");
    std::filesystem::create_directories(dir_.path() + "run");
    // A copy, so that "beside itself" means this bin folder and not the build folder. copy_file
    // throws when the source is missing or the target exists, which fails the test before its body
    // runs.
    std::filesystem::copy_file(std::string(TW_BIN_DIR) + "/tidewell-service-manager", Manager());
    test::WriteAll(dir_.path() + "bin/tidewell",
                   "#!/bin/sh\necho started > '" + dir_.path() + "desktop-started'\n");
    // The script is started as a program, so it needs the execute bits.
    chmod((dir_.path() + "bin/tidewell").c_str(), 0755);
  }

  std::string Manager() const { return dir_.path() + "bin/tidewell-service-manager"; }
  std::string UnitFile() const { return dir_.path() + "config/systemd/user/" + kUnit; }
  bool Installed() const { return std::filesystem::exists(UnitFile()); }
  // Writes the unit file directly instead of running the manager, so no systemctl calls are
  // recorded for it.
  void Install() const {
    std::filesystem::create_directories(dir_.path() + "config/systemd/user");
    test::WriteAll(UnitFile(), "[Unit]\n");
  }

  // Takes the arguments by value because the program's path is put in front of them. The check
  // inside is an EXPECT, since gtest's ASSERT macros need a function that returns void.
  Outcome Run(std::vector<std::string> args) const {
    args.insert(args.begin(), Manager());
    Outcome r;
    EXPECT_EQ(RunCaptured(args, 60000, &r.exit_code, &r.output), 0);
    return r;
  }

  // Must stay the first member: the ones below build their paths from it in the constructor, and
  // being destroyed last it outlives them.
  test::TempDir dir_;
  test::ScopedEnv home_, config_, runtime_, data_, systemctl_;
  test::FakeSystemctl fake_;
};

TEST_F(ServiceManagerTest, ActionsReportSystemctlsAnswersAndTheState) {
  struct Case {
    std::string name;
    bool installed;
    std::string state;
    std::vector<Answer> answers;
    std::vector<std::string> args;
    int exit_code;
    // Fragments that must each occur somewhere in the output; their order is not checked.
    std::vector<std::string> output;
    // The whole list of systemctl calls in order, so an extra, missing or swapped call fails the
    // case.
    std::vector<std::string> calls;
    bool installed_after;
  };
  const std::string is_active = "--user is-active " + kUnit;
  // Without a unit file the manager reports "not installed" and has no need of is-active, hence
  // the empty call list when no action is given. A stop with --no-block returns before the unit is
  // down, so is-active has to follow it: removal with --yes asks, stops, asks again, and only then
  // disables the unit and reloads.
  const Case cases[] = {
      {"install enables and starts the unit",
       false,
       "inactive",
       {},
       {"--install"},
       0,
       {"\"TidewellService\" is running"},
       {"--user daemon-reload", "--user enable " + kUnit, "--user start " + kUnit, is_active},
       true},
      {"install without a bus",
       false,
       "inactive",
       {{"daemon-reload", 1, kBusDown}},
       {"--install"},
       1,
       {"Failed to install the service: " + kBusDown, "\"TidewellService\" is not installed!"},
       {"--user daemon-reload"},
       false},
      {"install over an installed service does nothing",
       true,
       "active",
       {},
       {"--install"},
       0,
       {"\"TidewellService\" is running"},
       {is_active},
       true},
      {"setup's install reports a failed start",
       false,
       "inactive",
       {{"start", 1, kStartFailed}},
       {"/install"},
       1,
       {"Failed to start service: " + kStartFailed, "\"TidewellService\" is stopped"},
       {"--user daemon-reload", "--user enable " + kUnit, "--user start " + kUnit, is_active},
       true},
      {"start refused",
       true,
       "inactive",
       {{"start", 1, kStartFailed}},
       {"--start"},
       1,
       {"Failed to start service: " + kStartFailed, "\"TidewellService\" is stopped"},
       {"--user start " + kUnit, is_active},
       true},
      {"stop",
       true,
       "active",
       {},
       {"--stop"},
       0,
       {"\"TidewellService\" is stopped"},
       {"--user --no-block stop " + kUnit, is_active, is_active},
       true},
      {"removing a running service needs a yes",
       true,
       "active",
       {},
       {"--uninstall"},
       125,
       {"Service is running. Are you sure to uninstall it?", "--yes"},
       {is_active, is_active},
       true},
      {"removing a running service with yes stops it first",
       true,
       "active",
       {},
       {"--uninstall", "--yes"},
       0,
       {"\"TidewellService\" is not installed!"},
       {is_active, "--user --no-block stop " + kUnit, is_active, "--user disable " + kUnit,
        "--user daemon-reload"},
       false},
      {"removing a stopped service asks nothing",
       true,
       "inactive",
       {},
       {"--uninstall"},
       0,
       {"\"TidewellService\" is not installed!"},
       {is_active, "--user disable " + kUnit, "--user daemon-reload"},
       false},
      {"removal refused",
       true,
       "inactive",
       {{"disable", 1, kBusDown}},
       {"--uninstall"},
       1,
       {"Failed to remove service: " + kBusDown, "\"TidewellService\" is stopped"},
       {is_active, "--user disable " + kUnit, is_active},
       true},
      {"state without a bus",
       true,
       "active",
       {{"is-active", 1, kBusDown}},
       {"--status"},
       1,
       {kBusDown},
       {is_active},
       true},
      {"no action shows the state",
       false,
       "inactive",
       {},
       {},
       0,
       {"\"TidewellService\" is not installed!", "window is not in this build"},
       {},
       false},
      {"unknown argument",
       false,
       "inactive",
       {},
       {"--frobnicate"},
       64,
       {"--frobnicate"},
       {},
       false},
  };
  // All cases share one fixture, so each pass first clears what the previous one left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns false without throwing when there is no such file, as on the first pass.
    std::filesystem::remove(UnitFile());
    // Without this, the failing daemon-reload of "install without a bus" would also break the
    // later install case, which expects to get as far as start.
    for (const char* verb : {"daemon-reload", "enable", "disable", "start", "stop", "is-active"})
      std::filesystem::remove(dir_.path() + "answer-" + verb);
    if (c.installed) Install();
    fake_.SetState(c.state);
    for (const Answer& a : c.answers) fake_.Answer(a.verb, a.status, a.text);
    // Comes last before the run, so that the recorded calls are the manager's own.
    fake_.ClearCalls();

    const Outcome r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    for (const std::string& text : c.output)
      EXPECT_NE(r.output.find(text), std::string::npos) << text << " not in:\n" << r.output;
    // Only surplus calls are cut: if "/install" records nine, the first four are compared, but if
    // it records three, the list stays short and the comparison fails.
    std::vector<std::string> calls = fake_.Calls();
    // An unattended install keeps asking until the service runs.
    if (c.args == std::vector<std::string>{"/install"} && calls.size() > c.calls.size())
      calls.resize(c.calls.size());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(Installed(), c.installed_after);
    // No desktop runs in these cases, so none may be started, not even by a removal. The marker is
    // not deleted between cases, so one wrong start fails the later cases too.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "desktop-started"));
  }
}

TEST_F(ServiceManagerTest, InstalledUnitRunsTheServiceProgramBesideTheManager) {
  const Outcome r = Run({"/install"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(test::ReadAll(UnitFile()).find("ExecStart=\"" + dir_.path() + "bin/tidewell-service\""),
            std::string::npos)
      << test::ReadAll(UnitFile());
  // systemd starts the service with its own environment, not the manager's, so the folder has to
  // be written into the unit.
  EXPECT_NE(
      test::ReadAll(UnitFile()).find("Environment=\"TIDEWELL_CONFIG_DIR=" + dir_.path() + "data\""),
      std::string::npos)
      << "the service must see the configuration folder the manager was given";
  // The hint matters only to a user whose services end at log-off.
  EXPECT_EQ(r.output.find("loginctl enable-linger") != std::string::npos, !UserLingers())
      << r.output;
}

// A second scheduler in the desktop would start every profile twice.
TEST_F(ServiceManagerTest, InstallWaitsForTheDesktopToClose) {
  // The test process holds the lock in the desktop's place. The object has to live until the run
  // is over, or the manager would find the lock free.
  TSingleInstance desktop;
  ASSERT_TRUE(desktop.Acquire(nullptr)) << desktop.LastError();
  const Outcome r = Run({"--install"});
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_NE(r.output.find("Tidewell is running. Please close it before you can install the "
                          "service."),
            std::string::npos)
      << r.output;
  // Together with the empty call list this shows that the refusal comes before anything is
  // changed.
  EXPECT_FALSE(Installed());
  EXPECT_EQ(fake_.Calls(), std::vector<std::string>{});
}

// The desktop decides at its start who runs the schedules, so removing the
// service closes it and starts it again to take them over.
TEST_F(ServiceManagerTest, RemovalRestartsARunningDesktop) {
  Install();
  fake_.SetState("active");
  // One process named like the desktop that holds the lock, as the desktop
  // does.
  std::filesystem::create_directories(dir_.path() + "desktop");
  // copy_file follows a symbolic link, so this is the interpreter itself under the desktop's name.
  std::filesystem::copy_file("/usr/bin/python3", dir_.path() + "desktop/tidewell");
  TProcess desktop;
  // With -c, sys.argv[1] is the first argument after the script, here the lock file. The variable
  // f keeps the file open and so the lock held; the sleep limits how long a forgotten process
  // lives.
  ASSERT_EQ(desktop.Start({dir_.path() + "desktop/tidewell", "-c",
                           "import fcntl, sys, time\n"
                           "f = open(sys.argv[1], 'w')\n"
                           "fcntl.flock(f, fcntl.LOCK_EX)\n"
                           "time.sleep(60)\n",
                           dir_.path() + "run/ONE_TIDEWELL.lock"}),
            0);
  // Start does not wait for the script to take the lock, so this polls for up to 200 x 10 ms,
  // about two seconds. The loop also ends on a timeout, hence the assertion after it.
  for (int i = 0; i < 200 && !TSingleInstance::OtherInstanceRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(TSingleInstance::OtherInstanceRunning());

  // The service is active, so without --yes the manager would only ask and remove nothing.
  const Outcome r = Run({"--uninstall", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(Installed());
  ASSERT_EQ(desktop.Wait(5000), TWaitResult::Exited);
  // The script has no handler for SIGTERM, so this tells a polite request to close from a SIGKILL
  // or from the sleep running out.
  EXPECT_EQ(desktop.TermSignal(), SIGTERM);
  // The restarted desktop is a process of its own and may write its marker after the manager has
  // exited.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_.path() + "desktop-started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "desktop-started")) << r.output;
}

}  // namespace
}  // namespace tw
