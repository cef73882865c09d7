// Whole command-line runs of the desktop program against the loopback FTP
// server: profiles run one after another in their own runners, and a
// profile that already runs elsewhere is skipped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "apps/runner_harness.h"
#include "apps/tidewell_program.h"
#include "engine/gui_response.h"
#include "engine/profile_run.h"
#include "platform/file_lock.h"

namespace tw::test {
namespace {

// Two profiles on the FTP server, each with its own folder pair, and a
// window stand-in on a private runtime folder that records the state
// changes the runners report, in arrival order.
class TidewellRuns : public ::testing::Test {
 protected:
  void TearDown() override {
    window_.Stop();
    b_.reset();
  }

  // False when the test must end: skipped when the server is missing.
  bool Init() {
    if (!setup_.Init(Proto::kFtp, "CmdRunA", "0001")) return false;
    b_local_ = setup_.scratch.path() + "localB/";
    b_remote_fs_ =
        setup_.remote_fs.substr(0, setup_.remote_fs.size() - std::string("CmdRunA/").size()) +
        "CmdRunB/";
    fs::remove_all(b_remote_fs_);
    fs::create_directories(b_remote_fs_);
    fs::create_directories(b_local_);
    b_ = std::make_unique<TProfile>(TConfig::GetInstance()->Profiles());
    b_->ID = "0002";
    b_->Name = "CmdRunB";
    b_->ThreadNumber = 2;
    b_->FTPSite = setup_.profile->FTPSite;
    b_->Folders->Add(b_local_.substr(0, b_local_.size() - 1), "/CmdRunB");
    if (!setup_.Save() || !b_->Save()) {
      setup_.why = "cannot save the profiles";
      return false;
    }
    window_.OnUpdate = [this](TGUIUpdater* u) {
      std::lock_guard<std::mutex> g(lock_);
      if (u->UpdateType == utProfileStateChanged)
        states_.push_back(u->TaskID + ":" +
                          ProfileStateName(static_cast<TProfileState>(u->TaskStatus)));
      window_.Pending().Remove(u);
    };
    if (!window_.Start()) {
      setup_.why = "window stand-in: " + window_.LastError();
      return false;
    }
    return true;
  }

  size_t IndexOf(const std::string& entry) {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < states_.size(); ++i)
      if (states_[i] == entry) return i;
    return std::string::npos;
  }
  std::string States() {
    std::lock_guard<std::mutex> g(lock_);
    std::string s;
    for (const auto& e : states_) s += e + " ";
    return s;
  }

  TempDir runtime_;
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path()};
  RunnerSetup setup_;
  std::unique_ptr<TProfile> b_;
  std::string b_local_, b_remote_fs_;
  TGUIResponseServer window_;
  std::mutex lock_;
  std::vector<std::string> states_;
};

TEST_F(TidewellRuns, NamedProfilesRunInOrderEachAfterThePreviousEnded) {
  if (!Init()) {
    if (setup_.skip) GTEST_SKIP() << setup_.why;
    FAIL() << setup_.why;
  }
  setup_.env.PutLocal("a.txt", "first profile");
  Env b{b_local_, b_remote_fs_, &setup_.clock};
  b.PutLocal("sub/b.txt", "second profile");

  ProgramResult r = RunProgram(TidewellExe(), {"/PROFILE:CmdRunA", "/PROFILE:cmdrunb"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadTree(setup_.remote_fs), (Tree{{"a.txt", "first profile"}}));
  EXPECT_EQ(ReadTree(b_remote_fs_), (Tree{{"sub/", ""}, {"sub/b.txt", "second profile"}}));
  EXPECT_NE(r.err.find("Completed successfully: CmdRunA"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Completed successfully: CmdRunB"), std::string::npos) << r.err;

  // Both runners reported to the window, and the second began only after
  // the first had stopped.
  const size_t a_stopped = IndexOf("0001:psStopped");
  const size_t b_started = IndexOf("0002:psStarted");
  ASSERT_NE(IndexOf("0001:psStarted"), std::string::npos) << States();
  ASSERT_NE(a_stopped, std::string::npos) << States();
  ASSERT_NE(b_started, std::string::npos) << States();
  ASSERT_NE(IndexOf("0002:psStopped"), std::string::npos) << States();
  EXPECT_LT(a_stopped, b_started) << States();
}

TEST_F(TidewellRuns, ProfileRunningElsewhereIsSkippedAndTheNextStillRuns) {
  if (!Init()) {
    if (setup_.skip) GTEST_SKIP() << setup_.why;
    FAIL() << setup_.why;
  }
  setup_.env.PutLocal("a.txt", "must stay local");
  Env b{b_local_, b_remote_fs_, &setup_.clock};
  b.PutLocal("b.txt", "goes up");
  TFileLock running(TConfig::GetInstance()->TrackingPath() + "0001.running");
  ASSERT_TRUE(running.Lock(true, false));

  ProgramResult r = RunProgram(TidewellExe(), {"/PROFILE:CmdRunA", "/PROFILE:CmdRunB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("\"CmdRunA\" is already running and was skipped"), std::string::npos)
      << r.err;
  EXPECT_TRUE(ReadTree(setup_.remote_fs).empty()) << Show(ReadTree(setup_.remote_fs));
  EXPECT_EQ(ReadTree(b_remote_fs_), (Tree{{"b.txt", "goes up"}}));
  EXPECT_EQ(IndexOf("0001:psStarted"), std::string::npos) << States();
}

}  // namespace
}  // namespace tw::test
