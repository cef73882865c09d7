/*
 * Checks how a profile run reports on itself: percentage, speed, time left, counter lines,
 * settings text, activity file and debug block. The fixture owns one run built from a small
 * profile, and its helpers set the run's counters and start time directly, so nothing is
 * transferred. Figures drawn from bytes depend on a high mark kept in the run, so the order of
 * calls inside a test matters. The activity and debug tests also read back the files that the run
 * wrote.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/debug.h"
#include "core/filters.h"
#include "core/ini_file.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "core/res.h"
#include "core/version.h"
#include "engine/profile_run.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Times here count in days, so subtracting `seconds * kSecond` from NowUTC() moves a time back by
// that many seconds.
constexpr double kSecond = 1.0 / 86400.0;

class RunSummaryTest : public ::testing::Test {
 protected:
  RunSummaryTest() {
    profile.ID = "0042";
    profile.Name = "Photos";
    run = std::make_unique<TProfileRun>(profile, track.path());
  }
  ~RunSummaryTest() override {
    // The run goes first, while the TDebug and TConfig instances still exist. Left to member
    // destruction it would go after them, since members are destroyed once this body has ended.
    run.reset();
    TDebug::DeleteInstance();
    TConfig::DeleteInstance();
  }
  // A run that began `seconds` ago and has `copied` of `total` bytes done.
  void Progress(double seconds, int64_t copied, int64_t total) {
    // Without this, a second Progress() call in one test with a lower byte count would still be
    // measured against the high mark of the first.
    run->FPreviousBytes = 0;  // as a new run starts
    run->StartTime = NowUTC() - seconds * kSecond;
    run->TotalBytesCopied = copied;
    run->TotalBytesToCopy = total;
  }
  void Counters(int32_t added, int32_t scaned_added, int32_t updated, int32_t scaned_updated,
                int32_t deleted, int32_t scaned_deleted, int32_t skipped, int32_t conflicted,
                int32_t failed) {
    run->Added = added;
    run->ScanedAdded = scaned_added;
    run->Updated = updated;
    run->ScanedUpdated = scaned_updated;
    run->Deleted = deleted;
    run->ScanedDeleted = scaned_deleted;
    run->ScanedSkipped = skipped;
    run->ScanedConflicted = conflicted;
    run->Failed = failed;
  }

  test::ScopedConfigDir config;
  test::TempDir track;
  // The run sees changes made to this object after construction, which the settings test relies
  // on, so it is declared before `run` and outlives it.
  TProfile profile;
  std::unique_ptr<TProfileRun> run;
};

TEST_F(RunSummaryTest, PercentByItemsWhenNoBytesArePlanned) {
  EXPECT_EQ(run->GetPercent(), 100);  // nothing planned, nothing done
  // One item done of 2 + 1 + 1 planned gives 25; the 5 skipped items enter neither side. With one
  // failure, 2 of 4 are finished and the result is 50.
  Counters(1, 2, 0, 1, 0, 1, 5, 0, 0);
  EXPECT_EQ(run->GetPercent(), 25);
  run->Failed = 1;
  EXPECT_EQ(run->GetPercent(), 50);  // a failure is finished work too
}

TEST_F(RunSummaryTest, PercentByBytesNeverGoesBack) {
  Progress(1, 500, 1000);
  EXPECT_EQ(run->GetPercent(), 50);
  run->TotalBytesCopied = 200;  // a transfer restarted from a lower offset
  EXPECT_EQ(run->GetPercent(), 50);
  run->TotalBytesCopied = 999;
  EXPECT_EQ(run->GetPercent(), 99);
  // 64-bit arithmetic: terabyte runs do not overflow.
  Progress(1, int64_t{3} << 40, int64_t{4} << 40);
  EXPECT_EQ(run->GetPercent(), 75);
}

TEST_F(RunSummaryTest, SpeedNeedsThreeSecondsAndBytes) {
  struct Case {
    double seconds;
    int64_t copied;
    std::string expected;
  };
  // One second is too short for a figure and no bytes give none, both as an empty string. 20 << 20
  // bytes in 10 seconds make 2.0 MB/sec; 5 bytes in the same time stay in plain bytes and read
  // 0.5.
  const Case cases[] = {
      {1, 50 << 20, ""},
      {10, 0, ""},
      {10, 20 << 20, "2.0 MB/sec"},
      {10, 20 << 10, "2.0 KB/sec"},
      {10, 5, "0.5 Bytes/sec"},
  };
  for (const Case& c : cases) {
    Progress(c.seconds, c.copied, int64_t{1} << 40);
    EXPECT_EQ(run->GetSpeed(), c.expected) << c.seconds << "s " << c.copied;
  }
}

TEST_F(RunSummaryTest, TimeLeftTexts) {
  struct Case {
    int64_t seconds_left;
    std::string expected;
  };
  // Each number is followed by its plural ending, empty for 1 and also for 0. From an hour up the
  // seconds are dropped: 3725 is 1 hour, 2 minutes and 5 seconds, and shows 1 and 2.
  const Case cases[] = {
      {3725, ResFormat("RemainsHM", {1, "", 2, "s"})},
      {7322, ResFormat("RemainsHM", {2, "s", 2, "s"})},
      {3600, ResFormat("RemainsHM", {1, "", 0, ""})},
      {61, ResFormat("RemainsMS", {1, "", 1, ""})},
      {59, ResFormat("RemainsS", {59, "s"})},
      {1, ResFormat("RemainsS", {1, ""})},
  };
  // Were the text missing, expectation and result could both be empty and the comparisons below
  // would prove nothing.
  EXPECT_NE(cases[0].expected, "");
  // Equal time and bytes so far, so the bytes left are the milliseconds
  // left; half a second of margin keeps the clock's jitter out.
  constexpr int64_t kCopied = 1000000;
  for (const Case& c : cases) {
    // 1,000,000 bytes in 1,000 seconds is one byte per millisecond. For 61 seconds, 61,500 bytes
    // are left, which reads as 61,500 ms and is cut to 1 minute 1 second.
    Progress(kCopied / 1000.0, kCopied, kCopied + c.seconds_left * 1000 + 500);
    EXPECT_EQ(run->GetTimeRemining(), c.expected) << c.seconds_left;
  }
}

TEST_F(RunSummaryTest, TimeLeftIsZeroEarlyAndSafeAfterARestart) {
  Progress(2, 1000, 100000);
  EXPECT_EQ(run->GetMilliSecondLeft(), 0);
  Progress(100, 0, 100000);
  EXPECT_EQ(run->GetMilliSecondLeft(), 0);
  Progress(100, 50000, 100000);
  // 50,000 bytes took 100 seconds, so the other 50,000 need 100,000 ms. The tolerance covers the
  // time that passes before the question is asked.
  EXPECT_NEAR(static_cast<double>(run->GetMilliSecondLeft()), 100000.0, 100.0);
  // The transfer restarts from nothing: the highest figure stands.
  run->TotalBytesCopied = 0;
  EXPECT_GT(run->GetMilliSecondLeft(), 0);
  EXPECT_EQ(run->GetPercent(), 50);
  // More copied than planned leaves nothing to wait for.
  run->TotalBytesCopied = 200000;
  EXPECT_EQ(run->GetMilliSecondLeft(), 0);
}

TEST_F(RunSummaryTest, ProgressStringAddsTheTimeOnlyOnceItMeansSomething) {
  Counters(1, 2, 0, 0, 0, 0, 0, 0, 0);
  Progress(5, 500, 1000);  // a speed, but too early for a time
  EXPECT_NE(run->GetSpeed(), "");
  // The percentage comes from the bytes, 500 of 1000, and `1 of 2` from the item counters, which
  // is why the last check can read 100% beside 1 of 2.
  EXPECT_EQ(run->GetProgressString(), "50%, 1 of 2");
  Progress(100, 500, 1000);
  EXPECT_EQ(run->GetProgressString(), "50%, 1 of 2, " + run->GetTimeRemining());
  Progress(100, 1000, 1000);
  EXPECT_EQ(run->GetProgressString(), "100%, 1 of 2");
}

TEST_F(RunSummaryTest, SummaryLinesWithAndWithoutConflicts) {
  Counters(1, 2, 3, 4, 5, 6, 7, 0, 8);
  EXPECT_EQ(run->SummaryWithoutTotal(), ResFormat("SyncDetail", {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(run->SummaryWithoutTotal(),
            "added 1 of 2, updated 3 of 4, deleted 5 of 6, skipped 7, failed 8");
  run->ScanedConflicted = 3;
  EXPECT_EQ(run->SummaryWithoutTotal(),
            "added 1 of 2, updated 3 of 4, deleted 5 of 6, skipped 7, conflicts 3, failed 8");
  EXPECT_EQ(run->UpdateSummary(), "Total 19: " + run->SummaryWithoutTotal());
}

TEST_F(RunSummaryTest, SettingsSummaryFillsTheTemplate) {
  profile.Folders->Add("/home/u/a", "/pub/a");
  profile.Folders->Add("/home/u/b", "/pub/b");
  profile.Folders->IncludingSubDirs = true;
  profile.Exclude->Values() = {"*.tmp", "~*"};
  profile.Exclude->ExcludeHiddenFiles = false;
  profile.Exclude->TimeExclusionValue = 7;
  profile.ConflictAction = kConflictUpload;
  profile.ComparisonRule = crFileCRC;
  profile.FTPSite.Port = 2121;
  profile.ThreadNumber = 4;

  const std::string s = run->GetSummary();
  ASSERT_NE(s, "") << "summary.txt beside the test program";
  EXPECT_EQ(s.find('<'), s.find("<->")) << s;  // every placeholder replaced
  EXPECT_NE(s.find("/home/u/a <->/pub/a\r\n/home/u/b <->/pub/b\r\nSub folders: True"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("(empty)"), std::string::npos);
  EXPECT_NE(s.find("*.tmp\r\n~*\r\nExcludeSystemFiles=False\r\nExcludeHiddenFiles=False\r\n"
                   "ExcludeReadOnlyFiles=False\r\nTimeExclusionType=1\r\n"
                   "TimeExclusionOption=0\r\nTimeExclusionValue=7"),
            std::string::npos)
      << s;
  for (const char* part : {"Photos", "0042", "CA_UPLOAD", "2121", kProgramVersion})
    EXPECT_NE(s.find(part), std::string::npos) << part;
  EXPECT_NE(s.find(profile.SyncMethod.Description()), std::string::npos);

  profile.ConflictAction = 0x80;
  profile.Include->Values() = {"*.jpg"};
  const std::string other = run->GetSummary();
  EXPECT_EQ(other.find("CA_"), std::string::npos);
  EXPECT_EQ(other.find("(empty)"), std::string::npos);
  EXPECT_NE(other.find("*.jpg"), std::string::npos);
}

TEST_F(RunSummaryTest, ActivityWritesAtMostOnceInFiveSeconds) {
  EXPECT_EQ(run->ActivityFile(), config.path() + "log/0042.activity");
  EXPECT_EQ(run->ReadActivity(), 0);

  // The first write starts the five-second wait, so the next two calls leave the file as it is:
  // neither their key nor the Timestamp of a call without arguments appears.
  run->WriteActivity("LastSyncLogFile", "/tmp/tmpA");
  run->WriteActivity("CurrentLogPath", "/logs/x.log");  // within the gate
  run->WriteActivity();
  {
    TIniFileEx ini(run->ActivityFile());
    EXPECT_EQ(ini.ReadString("infos", "LastSyncLogFile", ""), "/tmp/tmpA");
    EXPECT_FALSE(ini.ValueExists("infos", "CurrentLogPath"));
    EXPECT_FALSE(ini.ValueExists("infos", "Timestamp"));
  }
  EXPECT_NEAR(run->ReadActivity(), NowUTC(), 5 * kSecond);

  // Moving the last write six seconds back opens the gate without waiting. The new write adds to
  // the file, so the first key is still there.
  run->LastActivity = NowUTC() - 6 * kSecond;
  run->WriteActivity();
  TIniFileEx ini(run->ActivityFile());
  EXPECT_NE(ini.ReadString("infos", "Timestamp", ""), "");
  EXPECT_EQ(ini.ReadString("infos", "LastSyncLogFile", ""), "/tmp/tmpA");
}

TEST_F(RunSummaryTest, ActivityGateHoldsAcrossThreads) {
  std::vector<std::thread> threads;
  // Each thread writes a key of its own, so a second writer slipping through the gate would show
  // up as a second key in the section.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { run->WriteActivity("k" + std::to_string(t), "v"); });
  for (auto& th : threads) th.join();
  TIniFileEx ini(run->ActivityFile());
  EXPECT_EQ(ini.ReadSection("infos").size(), 1u);
}

TEST_F(RunSummaryTest, DebugBlockWrittenOnlyInDebugMode) {
  run->RunningType = rtCommandLine;
  run->WriteDebugSummary();
  const std::string debug_file = TDebug::GetInstance()->DebugFile();
  EXPECT_FALSE(FileExists(debug_file));

  TDebug::GetInstance()->SetDebugMode(true);
  run->WriteDebugSummary();
  const std::string text = DecodeTextFile(test::ReadAll(debug_file));
  const size_t begin = text.find("[SUMMARY BEGIN]");
  const size_t head = text.find("Photos(0042) - Command Line - ");
  const size_t total = text.find(" " + run->UpdateSummary());
  const size_t version = text.find(std::string("\t") + kProgramVersion);
  const size_t end = text.find("[SUMMARY END]");
  ASSERT_NE(begin, std::string::npos) << text;
  // npos is the largest size_t, so a part that was not found breaks this chain of comparisons, and
  // the last check covers the end mark itself.
  EXPECT_LT(begin, head);
  EXPECT_LT(head, total);
  EXPECT_LT(total, version);
  EXPECT_LT(version, end);
  EXPECT_NE(end, std::string::npos);
  TDebug::GetInstance()->SetDebugMode(false);
}

}  // namespace
}  // namespace tw
