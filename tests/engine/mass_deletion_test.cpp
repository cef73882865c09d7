// The mass-deletion guard: which decided deletions count against which
// side, where the limit lies, and that a run over it records the error that
// keeps its queue from starting while a preview or an allowed run goes on.
#include "engine/mass_deletion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/profile.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "profile_run_test_access.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using Access = TProfileRunTestAccess;

// The value itself does not matter to the guard tests: a side given this time counts as present,
// while -1 stands for a file that is missing there.
constexpr TDateTime kT0 = 46000.25;

// Both limits are strict and both must be passed. At 50 % with a minimum of 10, 26 deletions of 50
// files stop the run but 25 do not, and 11 of 11 stop it where 10 of 10 do not. With no listed
// files there is no share to work out, so the minimum count alone decides.
TEST(MassDeletionLimit, StopsOnlyAboveBothTheShareAndTheCount) {
  struct Case {
    const char* name;
    // These are 32 bits wide on purpose: in the last row 30000000 * 100 is 3000000000, above the
    // largest int32_t, so a share worked out in 32 bits would give the wrong answer.
    int32_t deletions, files, percent, min_files;
    bool stops;
  } cases[] = {
      {"37 of 50", 37, 50, 50, 10, true},
      {"exactly half is not more than half", 25, 50, 50, 10, false},
      {"one more than half", 26, 50, 50, 10, true},
      {"all, but not more than the minimum count", 10, 10, 50, 10, false},
      {"all, one above the minimum count", 11, 11, 50, 10, true},
      {"a quarter", 5, 20, 50, 10, false},
      {"many, but a small share", 400, 1000, 50, 10, false},
      {"the share is the profile's", 61, 100, 60, 10, true},
      {"at the profile's share", 60, 100, 60, 10, false},
      {"0 % turns the guard off", 50, 50, 0, 10, false},
      {"no minimum count", 1, 1, 50, 0, true},
      {"nothing to delete", 0, 0, 50, 0, false},
      {"no listed files: the count decides", 11, 0, 50, 10, true},
      {"no listed files, few deletions", 10, 0, 50, 10, false},
      {"counts whose share overflows 32 bits", 30000000, 40000000, 50, 10, true},
  };
  for (const Case& c : cases) {
    // The counts go in as files first, then deletions, the reverse of the order in the table. Both
    // are plain integers, so swapping them would still compile.
    EXPECT_EQ(ExceedsMassDeletionLimit({c.files, c.deletions}, c.percent, c.min_files), c.stops)
        << c.name;
  }
}

// Holds a run that is never started: tests fill its queue by hand and then call the guard step
// directly. The run reads the limits from profile_ at each check, so a test may change them after
// the run is built.
class MassDeletionRunTest : public ::testing::Test {
 protected:
  MassDeletionRunTest() {
    profile_.ID = "0043";
    profile_.Name = "Guarded";
    run_ = std::make_unique<TProfileRun>(profile_, tracking_.path());
    run_->RunningType = rtCommandLine;
  }

  // The action is set directly, so no listing or comparison has to decide it. The queue takes
  // ownership, and the returned pointer lets a test adjust the item once it is queued.
  TProfileNotify* Add(const std::string& name, uint32_t action, bool local, bool remote) {
    std::unique_ptr<TProfileNotify> item(Access::NewItem(*run_));
    item->SetLocalPath(tracking_.path() + "l/" + name);
    item->SetRemotePath("/r/" + name);
    item->SetLocalModified(local ? kT0 : -1);
    item->SetRemoteModified(remote ? kT0 : -1);
    item->SetAction(action);
    return run_->FileQueue().AddLocal(std::move(item));
  }

  // `n` local files that the server no longer lists, each to be deleted.
  void AddLocalDeletions(int n) {
    for (int i = 0; i < n; ++i)
      Add("gone" + std::to_string(i) + ".txt", AC_DELETE_LOCAL, true, false);
  }

  // Members are built in this order and destroyed in reverse, so the config directory is there
  // before the profile and the run, and outlasts both.
  test::ScopedConfigDir config_;
  test::TempDir tracking_;
  TProfile profile_;
  std::unique_ptr<TProfileRun> run_;
};

TEST_F(MassDeletionRunTest, CountsListedFilesAndTheirDeletionsPerSide) {
  Add("kept.txt", AC_SKIP, true, true);                             // a file on both sides
  Add("local-gone.txt", AC_DELETE_LOCAL, true, false);              // counts locally
  Add("remote-gone.txt", AC_DELETE_REMOTE, false, true);            // counts on the server
  Add("dir", AC_DELETE_REMOTE, false, true)->SetIsDirectory(true);  // folders do not count
  Add("filtered.txt", AC_DELETE_LOCAL, true, false)->SetPriority(kExcludedPriority);
  Add("live.txt", AC_DELETE_REMOTE, false, true)->SetImageIndex(kRealtimeImageIndex);
  Add("new.txt", AC_ADD_REMOTE, true, false);

  // The folder, the filtered item and the live item each carry a deletion, so counting one by
  // mistake would raise a total below. new.txt adds to the local files only, because it has no
  // time on the server.
  const TDeletionCounts c = CountDecidedDeletions(run_->FileQueue().Items);
  EXPECT_EQ(c.Local.Files, 3);  // kept, local-gone, new
  EXPECT_EQ(c.Local.Deletions, 1);
  EXPECT_EQ(c.Remote.Files, 2);  // kept, remote-gone
  EXPECT_EQ(c.Remote.Deletions, 1);
}

TEST_F(MassDeletionRunTest, ARunOverTheLimitRecordsTheErrorWithTheCounts) {
  AddLocalDeletions(20);
  // These raise the local total to 25 without adding a deletion, so the message has to show two
  // different numbers.
  for (int i = 0; i < 5; ++i) Add("both" + std::to_string(i) + ".txt", AC_SKIP, true, true);

  EXPECT_TRUE(Access::StopForMassDeletion(*run_));
  ASSERT_TRUE(run_->ErrorState.ErrorIn(esMassDeletion));
  const std::string msg = run_->ErrorState.ErrorMsg(esMassDeletion);
  EXPECT_NE(msg.find("20 of 25 local files"), std::string::npos) << msg;
  EXPECT_NE(msg.find("/allowdeletions=1"), std::string::npos) << msg;
  EXPECT_EQ(run_->LastErrorMessage, msg);
}

TEST_F(MassDeletionRunTest, PreviewsAllowedRunsAndTheProfilesOwnLimitGoOn) {
  AddLocalDeletions(20);
  struct Case {
    const char* name;
    TRunningType type;
    bool allow;
    int32_t percent, min_files;
    bool stops;
  } cases[] = {
      {"a preview only shows", rtPreview, false, 50, 10, false},
      {"a preview that runs after", rtPreviewRun, false, 50, 10, true},
      {"allowed for this run", rtCommandLine, true, 50, 10, false},
      {"turned off in the profile", rtRun, false, 0, 10, false},
      {"a higher minimum count", rtRun, false, 50, 20, false},
  };
  for (const Case& c : cases) {
    // The items stay queued for all the cases, but a stop leaves its error behind. Without this,
    // the error from the second case would fail the NoError check of the third.
    run_->ErrorState.Clear();
    run_->RunningType = c.type;
    run_->AllowMassDeletion = c.allow;
    // All 20 local files are to be deleted, so the share is 100 % in each case. The last case goes
    // on only because 20 is not more than its minimum of 20.
    profile_.MassDeletePercent = c.percent;
    profile_.MassDeleteMinFiles = c.min_files;
    EXPECT_EQ(Access::StopForMassDeletion(*run_), c.stops) << c.name;
    EXPECT_EQ(run_->ErrorState.NoError(), !c.stops) << c.name;
  }
}

}  // namespace
}  // namespace tw
