/*
 * Drives TServiceControl against a fake systemctl and checks the calls it makes, the unit file it
 * writes, and the status and message it hands on. The fixture points the configuration folder and
 * the systemctl path into a temporary folder, away from the user's own service manager. The fake
 * records its calls and can be given a fixed answer for a verb; deleting the "answer-" file of
 * that verb brings back its normal behaviour. One case has the real systemd-analyze judge the unit
 * file, and the last reads the lingering state from a folder passed in.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/process.h"
#include "support/fake_systemctl.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

const std::string kUnit = "TidewellService.service";
const std::string kBusDown = "Failed to connect to bus: No medium found";

class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() : config_("XDG_CONFIG_HOME", dir_.path() + "config"), fake_(dir_.path()) {
    SetSystemctlPath(fake_.Path());
  }
  // The path is not held by the fixture, so it is cleared here; otherwise later code would still
  // call a fake whose test has ended.
  ~ServiceControlTest() override { SetSystemctlPath(""); }

  TServiceDefinition Definition() const {
    // The last member takes environment entries of the form NAME=value; there are none here.
    return {"Enables real time sync and scheduled sync", "/opt/tidewell/tidewell-service", {}};
  }
  std::string UnitFile() const { return dir_.path() + "config/systemd/user/" + kUnit; }

  // Must stay the first member: config_ and fake_ are built from its path, and members are built
  // in the order of declaration and destroyed in reverse.
  test::TempDir dir_;
  test::ScopedEnv config_;
  test::FakeSystemctl fake_;
  TServiceControl control_;
};

TEST_F(ServiceControlTest, InstallStartStopRemoveGoThroughTheUsersServiceManager) {
  EXPECT_EQ(control_.UnitFilePath(), UnitFile());
  EXPECT_FALSE(control_.IsInstalled());

  ASSERT_EQ(control_.Install(Definition()), 0) << control_.LastMessage();
  EXPECT_TRUE(control_.IsInstalled());
  const std::string unit = test::ReadAll(UnitFile());
  EXPECT_NE(unit.find("ExecStart=\"/opt/tidewell/tidewell-service\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Enables real time sync and scheduled sync\n"),
            std::string::npos);
  // The reload comes first, as the manager has to read the new unit file before it can enable it.
  // IsInstalled ran twice before this check, so the exact list also shows that it does not call
  // systemctl.
  EXPECT_EQ(fake_.Calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user enable " + kUnit}));

  EXPECT_FALSE(control_.IsRunning());
  ASSERT_EQ(control_.Start(), 0) << control_.LastMessage();
  EXPECT_TRUE(control_.IsRunning());

  // Emptied so that the first recorded call is the stop request and not an earlier one.
  fake_.ClearCalls();
  ASSERT_EQ(control_.Stop(), 0) << control_.LastMessage();
  EXPECT_FALSE(control_.IsRunning());
  // The stop request must not block for the unit's whole stop timeout.
  EXPECT_EQ(fake_.Calls().front(), "--user --no-block stop " + kUnit);

  fake_.ClearCalls();
  ASSERT_EQ(control_.Remove(), 0) << control_.LastMessage();
  EXPECT_FALSE(control_.IsInstalled());
  // The reverse of installing: the unit is disabled while its file still exists, and the reload
  // then makes the manager forget it.
  EXPECT_EQ(fake_.Calls(),
            (std::vector<std::string>{"--user disable " + kUnit, "--user daemon-reload"}));
  EXPECT_EQ(control_.Remove(), ENOENT);
}

// A failed install must not leave a unit file behind: the desktop would take
// it for an installed service and stop hosting the schedules itself.
TEST_F(ServiceControlTest, FailedInstallLeavesNoUnitFile) {
  struct Case {
    std::string verb;
    int status;
    std::string text;
    // A failed enable needs a second reload, since the manager has already read the unit file that
    // is now taken back. After a failed first reload there is no further call.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"daemon-reload", 1, kBusDown, {"--user daemon-reload"}},
      {"enable",
       1,
       "Failed to enable unit: Unit file " + kUnit + " does not exist.",
       {"--user daemon-reload", "--user enable " + kUnit, "--user daemon-reload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // Works in the fixture's folder, so it serves the systemctl path that is already set.
    test::FakeSystemctl fake(dir_.path());
    fake.ClearCalls();
    fake.Answer(c.verb, c.status, c.text);
    EXPECT_EQ(control_.Install(Definition()), c.status);
    EXPECT_EQ(control_.LastMessage(), c.text);
    EXPECT_FALSE(control_.IsInstalled());
    EXPECT_EQ(fake.Calls(), c.calls);
    // Without this the failing reload of the first case would also stop the second one before it
    // reached enable.
    std::remove((dir_.path() + "answer-" + c.verb).c_str());
  }
}

TEST_F(ServiceControlTest, RefusalsCarrySystemctlsStatusAndText) {
  ASSERT_EQ(control_.Install(Definition()), 0);
  struct Case {
    std::string name, verb;
    int status;
    std::string text;
    // Held as a function so that the call happens in the loop, after the matching answer has been
    // prepared.
    std::function<int()> operation;
  };
  // Starts as true, so the check after the loop proves that a failed query sets it to false and
  // does not just leave it alone.
  bool running = true;
  const Case cases[] = {
      {"start", "start", 1,
       "Job for " + kUnit +
           " failed because the control process exited with error code.\n"
           "See \"systemctl --user status " +
           kUnit + "\" for details.",
       [&] { return control_.Start(); }},
      {"stop", "stop", 5, "Failed to stop " + kUnit + ": Unit " + kUnit + " not loaded.",
       [&] { return control_.Stop(); }},
      {"query without a bus", "is-active", 1, kBusDown,
       [&] { return control_.QueryRunning(running); }},
      {"remove", "disable", 1, kBusDown, [&] { return control_.Remove(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer(c.verb, c.status, c.text);
    EXPECT_EQ(c.operation(), c.status);
    EXPECT_EQ(control_.LastMessage(), c.text);
    std::remove((dir_.path() + "answer-" + c.verb).c_str());
  }
  EXPECT_FALSE(running);
  EXPECT_TRUE(control_.IsInstalled()) << "a refused disable keeps the unit";

  // No text of its own: the status still reaches the user.
  fake_.Answer("start", 4, "");
  EXPECT_EQ(control_.Start(), 4);
  EXPECT_EQ(control_.LastMessage(), "systemctl start ended with code 4");

  SetSystemctlPath(dir_.path() + "no-systemctl");
  // A value of its own separates "systemctl could not be run" from the statuses that systemctl
  // itself returns.
  EXPECT_EQ(control_.Start(), TServiceControl::kCannotRunSystemctl);
  EXPECT_NE(control_.LastMessage().find("Cannot run " + dir_.path() + "no-systemctl"),
            std::string::npos)
      << control_.LastMessage();
}

TEST_F(ServiceControlTest, RunningMeansActiveAndOtherStatesAreNoError) {
  struct Case {
    std::string state;
    int status;
    bool running;
  };
  // Status 3 together with a state word is an ordinary "not running" and no error, whereas the
  // missing bus in the case above gives status 1 and is one. A reloading service still counts as
  // running; one that is activating does not yet.
  const Case cases[] = {{"active", 0, true},  {"reloading", 0, true},   {"inactive", 3, false},
                        {"failed", 3, false}, {"activating", 3, false}, {"deactivating", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fake_.Answer("is-active", c.status, c.state);
    // Begins with the opposite of the expected value, so a query that forgets to set it is
    // noticed.
    bool running = !c.running;
    EXPECT_EQ(control_.QueryRunning(running), 0) << control_.LastMessage();
    EXPECT_EQ(running, c.running);
  }
}

TEST_F(ServiceControlTest, StopGivesUpWaitingAtTheLimit) {
  ASSERT_EQ(control_.Install(Definition()), 0);
  // The stop request is accepted, but the state stays "deactivating", so the wait for the end can
  // finish only at its limit.
  fake_.Answer("stop", 0, "");
  fake_.SetState("deactivating");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(control_.Stop(400), ETIMEDOUT);
  const auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the wait was not given up early, the upper one that the limit of
  // 400 ms was used and not a much longer one.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(control_.LastMessage().find("still stopping"), std::string::npos);
}

// systemd must find the very program we name, whatever its folder is called;
// its own checker resolves the path and looks for the file.
TEST_F(ServiceControlTest, UnitFilePassesSystemdsCheck) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // Blanks separate arguments in a unit file, "%" starts a specifier and "$" a variable, so this
  // folder name works only if all three are quoted or escaped.
  const std::string folder = dir_.path() + "Program Files 100% $HOME/";
  std::filesystem::create_directories(folder);
  const std::string program = folder + "tidewell-service";
  // The checker looks for the program, so a real executable has to lie at that path.
  std::filesystem::copy_file("/bin/true", program);
  ASSERT_EQ(control_.Install({"Enables real time sync and scheduled sync",
                              program,
                              {"TIDEWELL_CONFIG_DIR=" + folder, "QUOTED=a \"b\" \\c"}}),
            0);

  int status = -1;
  std::string output;
  ASSERT_EQ(RunCaptured({analyze, "verify", UnitFile()}, 60000, &status, &output), 0);
  EXPECT_EQ(status, 0) << output << "\n" << test::ReadAll(UnitFile());
  // The output must be empty as well, because a warning can be printed while the status is still
  // 0.
  EXPECT_EQ(output, "") << test::ReadAll(UnitFile());

  // An empty text means that the definition is refused: here a relative path, then a line break or
  // a double quote in the path. A line break would let the rest of the value stand as a directive
  // of its own, such as a second command to run.
  EXPECT_EQ(TServiceControl::UnitText({"x", "relative/tidewell-service", {}}), "");
  EXPECT_EQ(TServiceControl::UnitText({"x", "/a\nExecStartPre=/bin/evil", {}}), "");
  EXPECT_EQ(TServiceControl::UnitText({"x", "/opt/\"quoted\"/tidewell-service", {}}), "");
  // Install turns a refused definition into EINVAL; a single quote in the path is enough for that.
  EXPECT_EQ(control_.Install({"x", "/opt/it's/tidewell-service", {}}), EINVAL);
  EXPECT_EQ(TServiceControl::UnitText({"x", "/opt/tidewell-service", {"A=1\nExecStartPre=/x"}}),
            "");
}

TEST(ServiceLinger, LingeringIsTheUsersFileInLoginsFolder) {
  test::TempDir dir;
  EXPECT_FALSE(UserLingers(dir.path()));
  test::WriteAll(dir.file("someone-else"), "");
  // A file for another user must not count.
  EXPECT_FALSE(UserLingers(dir.path()));
  // The name comes from the user database, not from $USER.
  test::ScopedEnv user("USER", "someone-else");
  // The file is empty, so its presence under the right name is all that matters.
  test::WriteAll(dir.file(getpwuid(getuid())->pw_name), "");
  EXPECT_TRUE(UserLingers(dir.path()));
}

}  // namespace
}  // namespace tw
