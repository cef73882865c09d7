// Whole runs (scan, queue, workers, actions) against a server held in memory
// that fails at scripted moments no real server can be made to hit on cue: a
// listing that breaks off, a connection that drops mid-upload, a download
// cut short. What must hold: nothing is deleted on the strength of a listing
// that was not complete, and an interrupted transfer neither replaces the
// whole file with a part nor counts as done for the next run.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/filters.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "engine/file_queue.h"
#include "engine/profile_notify.h"
#include "engine/profile_run.h"
#include "net/net_errors.h"
#include "platform/datetime.h"
#include "platform/event_loop.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "support/memory_remote.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::TRemoteFault;
using test::TRemoteOp;

const time_t kDayAgo = time(nullptr) - 86400;

class RemoteFaultTest : public ::testing::Test {
 protected:
  RemoteFaultTest() {
    profile_.ID = "0091";
    profile_.Name = "Faults";
    test::UseMemoryRemote(profile_.FTPSite);
    profile_.ThreadNumber = 2;
    profile_.MaxRetryTimes = 1;
    profile_.Folders->Add(Local(""), "/r");
  }

  // Both trees and the snapshot gone: the next run is a first run again.
  void Reset() {
    remote_->Remove("/r");
    std::filesystem::remove_all(Local(""));
    for (const auto& e : std::filesystem::directory_iterator(tracking_.path()))
      std::filesystem::remove_all(e.path());
    ForceDirectories(Local(""));
  }

  std::string Local(const std::string& rel) const { return tree_.path() + "l/" + rel; }
  static std::string Remote(const std::string& rel) { return "/r/" + rel; }

  // The same file on both sides, a day old.
  void MakeBoth(const std::string& rel, const std::string& content) {
    MakeLocal(rel, content, kDayAgo);
    remote_->AddFile(Remote(rel), content, UnixToDateTime(kDayAgo));
  }
  void MakeLocal(const std::string& rel, const std::string& content, time_t mtime) {
    ForceDirectories(ExtractFilePath(Local(rel)));
    test::WriteAll(Local(rel), content);
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    utimes(Local(rel).c_str(), tv);
  }
  std::string LocalContent(const std::string& rel) const {
    return FileExists(Local(rel)) ? test::ReadAll(Local(rel)) : "<missing>";
  }

  // One whole run of the profile to its end; a preview stops before the
  // queue.
  void RunOnce(TRunningType type) {
    // The run before goes first, while the loop still holds any reconnect
    // timer it set: a timer that reached a gone run would crash here.
    owned_run_ = std::make_unique<TProfileRun>(profile_, tracking_.path());
    run_ = owned_run_.get();
    run_->RunningType = type;
    // The last worker stops the run on its own thread; the loop must wake.
    run_->OnProfileStateChanged = [this](TProfileState state, const std::string&) {
      if (on_state_) on_state_(state);
      if (state == psStopped) loop_.Post([] {});
    };
    ASSERT_TRUE(run_->Run());
    ASSERT_TRUE(loop_.RunUntil([&] { return run_->Stopped(); }, 60000))
        << ProfileStateName(run_->State());
    run_->FileQueue().WaitForWorkers();
  }

  // The files, the same on both sides, go through a clean run of `method`,
  // so that the snapshot knows every one of them; then through a run that
  // `fault` hits, which must delete and change nothing of them.
  void RunBrokenListing(const std::vector<std::string>& files, TSyncMethodValue method,
                        const TRemoteFault& fault) {
    Reset();
    for (const std::string& rel : files) MakeBoth(rel, rel);
    profile_.SyncMethod.Value = method;
    remote_->ClearFaults();
    RunOnce(rtRun);
    ASSERT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
    remote_->ClearCalls();

    remote_->AddFault(fault);
    RunOnce(rtRun);

    EXPECT_EQ(run_->Deleted, 0);
    EXPECT_EQ(remote_->Calls(TRemoteOp::DeleteFile), 0);
    EXPECT_EQ(remote_->Calls(TRemoteOp::RemoveDir), 0);
    for (const std::string& rel : files) {
      EXPECT_EQ(LocalContent(rel), rel);
      EXPECT_EQ(remote_->Read(Remote(rel)), rel);
    }
  }

  TProfileNotify* Find(const std::string& rel) {
    for (const auto& item : run_->FileQueue().Items)
      if (item->GetLocalPath() == Local(rel)) return item.get();
    return nullptr;
  }

  test::ScopedConfigDir config_;
  test::TempDir tracking_;
  test::TempDir tree_;
  std::shared_ptr<test::TMemoryRemote> remote_ = std::make_shared<test::TMemoryRemote>();
  test::TMemoryRemoteInstall install_{remote_};
  TProfile profile_;
  // Outlives the runs: their clients post their last events to it.
  TEventLoop loop_;
  std::unique_ptr<TProfileRun> owned_run_;
  TProfileRun* run_ = nullptr;
  std::function<void(TProfileState)> on_state_;
};

// A listing that breaks off, however it breaks off, proves nothing absent:
// no method deletes on either side because of it, also not a two-way run
// whose snapshot knows every file.
TEST_F(RemoteFaultTest, ListingThatBreaksOffDeletesNothingOnEitherSide) {
  struct {
    const char* name;
    TRemoteFault fault;
  } faults[] = {
      {"sub-folder cut short", TRemoteFault::CutListing(1).OnPath(Remote("sub"))},
      {"connection drops in a sub-folder",
       TRemoteFault::Drop(TRemoteOp::List).OnPath(Remote("sub"))},
      {"root cut short", TRemoteFault::CutListing(1).OnPath("/r")},
      {"connection drops in the root", TRemoteFault::Drop(TRemoteOp::List).OnPath("/r")},
      {"server error in a sub-folder",
       TRemoteFault::Fail(TRemoteOp::List, ftpeProtocol, "Unreadable listing line")
           .OnPath(Remote("sub"))},
  };
  const std::vector<std::string> files = {"keep.txt", "sub/a.txt", "sub/b.txt", "sub/c.txt"};
  for (TSyncMethodValue method : {smvUpdateLocalDelete, smvUpdateRemoteDelete, smvBiSync}) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::to_string(method) + ", " + f.name);
      RunBrokenListing(files, method, f.fault);
      if (HasFatalFailure()) return;
      // The run knows it did not see the whole server: what lay beyond the
      // break was neither compared nor, for a mirror, cleaned up.
      EXPECT_FALSE(run_->ErrorState.NoError() && profile_.Exclude->RuntimeExclusion.empty())
          << "a run that saw only part of the server reads as complete; " << run_->Added
          << " added, " << remote_->Calls(TRemoteOp::Put) << " uploads";
    }
  }
}

// A transfer that breaks off leaves the target as it was and the change
// pending: the next run of the two-way method, whose snapshot would hide a
// change it recorded as done, finds it again and completes it.
TEST_F(RemoteFaultTest, InterruptedTransferStaysPendingForTheNextRun) {
  struct {
    const char* name;
    bool upload;
    TRemoteFault fault;
  } cases[] = {
      {"upload cut after some bytes", true, TRemoteFault::CutTransfer(TRemoteOp::Put, 4)},
      {"connection drops as the upload starts", true, TRemoteFault::Drop(TRemoteOp::Put)},
      {"upload refused", true, TRemoteFault::Fail(TRemoteOp::Put, 552, "Quota exceeded")},
      {"download cut after some bytes", false, TRemoteFault::CutTransfer(TRemoteOp::Get, 4)},
      {"connection drops as the download starts", false, TRemoteFault::Drop(TRemoteOp::Get)},
  };
  const std::string kOld = "version one", kNew = "version two, longer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeBoth("x.txt", kOld);
    MakeBoth("other.txt", "other");
    profile_.SyncMethod.Value = smvBiSync;
    remote_->ClearFaults();
    RunOnce(rtRun);
    ASSERT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;

    // One side changes since the last run.
    const time_t changed = time(nullptr) - 60;
    if (c.upload)
      MakeLocal("x.txt", kNew, changed);
    else
      remote_->AddFile(Remote("x.txt"), kNew, UnixToDateTime(changed));
    remote_->AddFault(c.fault);
    RunOnce(rtRun);

    TProfileNotify* x = Find("x.txt");
    ASSERT_NE(x, nullptr);
    EXPECT_FALSE(x->Completed());
    EXPECT_GT(run_->Failed, 0);
    // The target holds the whole old version, never a part of the new one.
    if (c.upload)
      EXPECT_EQ(remote_->Read(Remote("x.txt")), kOld);
    else
      EXPECT_EQ(LocalContent("x.txt"), kOld);

    remote_->ClearFaults();
    RunOnce(rtPreview);
    x = Find("x.txt");
    ASSERT_NE(x, nullptr);
    EXPECT_NE(x->GetAction() & (c.upload ? AC_UPDATE_REMOTE : AC_UPDATE_LOCAL), 0u)
        << x->ActionDesc();

    RunOnce(rtRun);
    EXPECT_EQ(run_->Failed, 0);
    EXPECT_EQ(remote_->Read(Remote("x.txt")), kNew);
    EXPECT_EQ(LocalContent("x.txt"), kNew);
  }
}

// --- Folders listed on several connections at once ---

// A folder whose listing fails while its neighbours are listed on other
// connections comes back ahead of them or behind them; either way it never
// reads as empty, and nothing under it is deleted on either side.
TEST_F(RemoteFaultTest, FolderThatFailsBesideParallelListingsDeletesNothingUnderIt) {
  struct {
    const char* name;
    TRemoteFault fault;
  } faults[] = {
      {"cut short", TRemoteFault::CutListing(1).OnPath(Remote("c"))},
      {"connection drops", TRemoteFault::Drop(TRemoteOp::List).OnPath(Remote("c"))},
      {"refused",
       TRemoteFault::Fail(TRemoteOp::List, 550, "Permission denied").OnPath(Remote("c"))},
  };
  const std::vector<std::string> files = {"a/1.txt",   "b/2.txt", "c/3.txt", "c/4.txt",
                                          "c/d/5.txt", "e/6.txt", "f/7.txt"};
  profile_.ThreadNumber = 3;
  // The first folder answers last, so the others come back ahead of it.
  remote_->SetListDelayMs(Remote("a"), 100);
  size_t listing_connections = 0;
  on_state_ = [&](TProfileState state) {
    if (state == psEndListRemote) listing_connections = size_t(remote_->PeakConnections());
  };
  for (TSyncMethodValue method : {smvUpdateLocalDelete, smvUpdateRemoteDelete, smvBiSync}) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::to_string(method) + ", " + f.name);
      RunBrokenListing(files, method, f.fault);
      if (HasFatalFailure()) return;
      EXPECT_GT(listing_connections, 1u) << "the folders were listed on one connection";
      EXPECT_EQ(profile_.Exclude->RuntimeExclusion, TStringList{Remote("c")});
    }
  }
}

// Listings on several connections come back in any order; the items still
// reach the queue in the order that one connection gives them.
TEST_F(RemoteFaultTest, ItemsReachTheQueueInTheOrderOfOneConnection) {
  for (const char* rel : {"a/1.txt", "a/x/2.txt", "b/3.txt", "c/4.txt", "d/5.txt"})
    MakeBoth(rel, rel);
  // Server-only entries become items as their folders' listings are applied.
  for (const char* rel :
       {"a/x/y/s1.txt", "b/s2.txt", "b/t/s3.txt", "c/s4.txt", "e/s5.txt", "e/u/s6.txt", "f/s7.txt"})
    remote_->AddFile(Remote(rel), rel, UnixToDateTime(kDayAgo));
  // The first folders of each level answer last.
  remote_->SetListDelayMs(Remote("a"), 150);
  remote_->SetListDelayMs(Remote("b"), 80);
  remote_->SetListDelayMs(Remote("a/x"), 80);
  profile_.SyncMethod.Value = smvBiSync;
  auto items_in_order = [&](int threads) {
    profile_.ThreadNumber = threads;
    remote_->ClearCalls();
    RunOnce(rtPreview);
    EXPECT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
    std::vector<std::string> paths;
    for (const auto& item : run_->FileQueue().Items) paths.push_back(item->GetLocalPath());
    return paths;
  };
  const std::vector<std::string> one = items_in_order(1);
  EXPECT_EQ(remote_->Calls(TRemoteOp::Connect), 1);
  const std::vector<std::string> four = items_in_order(4);
  EXPECT_GT(remote_->Calls(TRemoteOp::Connect), 1) << "the folders were listed on one connection";
  EXPECT_EQ(four, one);
}

// Another listing connection is logged on only when the folders waiting
// would take the connections there are longer than a log-on costs.
TEST_F(RemoteFaultTest, ScanOpensFurtherConnectionsOnlyWhenTheyPayForTheirLogOn) {
  struct {
    const char* name;
    int logon_ms, list_ms;
    bool several;
  } cases[] = {
      {"slow log-on, quick listings", 60, 0, false},
      {"quick log-on", 0, 0, true},
      {"listings slower than a log-on", 15, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const char* folder : {"a", "b", "c", "d", "e", "f"})
      MakeBoth(std::string(folder) + "/1.txt", folder);
    for (const char* folder : {"", "a", "b", "c", "d", "e", "f"})
      remote_->SetListDelayMs(Remote(folder), c.list_ms);
    remote_->SetLogOnDelayMs(c.logon_ms);
    profile_.SyncMethod.Value = smvBiSync;
    profile_.ThreadNumber = 4;
    remote_->ClearCalls();
    RunOnce(rtPreview);
    EXPECT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
    EXPECT_EQ(remote_->Calls(TRemoteOp::Connect) > 1, c.several);
  }
  remote_->SetLogOnDelayMs(0);
}

// The scan's connections go on as the queue's workers: a run logs on no
// more often than it holds connections at once, closes every one, and
// copes with a server that allows fewer than the profile asks for.
TEST_F(RemoteFaultTest, RunLogsOnOncePerConnection) {
  struct {
    int threads;
    int server_limit;  // 0: none
  } cases[] = {{1, 0}, {3, 0}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, limit " + std::to_string(c.server_limit));
    Reset();
    std::vector<std::string> sent;
    for (const char* folder : {"a", "b", "c", "d", "e"}) {
      MakeBoth(std::string(folder) + "/old.txt", "old");
      for (int i = 0; i < 3; ++i) {
        sent.push_back(std::string(folder) + "/new" + std::to_string(i) + ".txt");
        MakeLocal(sent.back(), sent.back(), kDayAgo);
      }
    }
    profile_.SyncMethod.Value = smvUpdateRemote;
    profile_.ThreadNumber = c.threads;
    remote_->LimitConnections(c.server_limit);
    remote_->ClearCalls();

    RunOnce(rtRun);

    EXPECT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
    EXPECT_EQ(run_->Failed, 0);
    for (const std::string& rel : sent) EXPECT_EQ(remote_->Read(Remote(rel)), rel);
    const int log_ons =
        remote_->Calls(TRemoteOp::Connect) - remote_->FailedCalls(TRemoteOp::Connect);
    if (c.server_limit == 0) {
      EXPECT_GE(log_ons, 1);
      EXPECT_LE(log_ons, c.threads);
    } else {
      EXPECT_EQ(log_ons, 1);
    }
    EXPECT_EQ(remote_->Connections(), 0);
  }
  remote_->LimitConnections(0);
}

}  // namespace
}  // namespace tw
