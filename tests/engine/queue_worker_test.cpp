// Queue workers against a server held in memory: a whole queue run over a small
// tree, re-execution of a failing transfer, how many workers a run starts,
// remote folder deletions on one worker, and local deletions that must fail.
#include "engine/queue_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/post_actions.h"
#include "core/res.h"
#include "engine/snapshot.h"
#include "queue_fixture.h"

namespace tw {
namespace {

using test::QueueFixture;
using test::ReadAll;
using test::TRemoteFault;
using test::TRemoteOp;
using test::WriteAll;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::ConfigEnvironment);

class QueueWorkerTest : public QueueFixture {};

TEST_F(QueueWorkerTest, QueueRunBringsBothTreesInStep) {
  const TDateTime remote_time = EncodeDateTime(2020, 1, 2, 3, 4, 5);
  WriteAll(LocalFile("new.txt"), "new");
  WriteAll(LocalFile("upd.txt"), "updated");
  remote->AddFile(RemoteFile("upd.txt"), "old");
  WriteAll(LocalFile("del.txt"), "bye");
  remote->AddFile(RemoteFile("gone.txt"), "bye");
  remote->AddFolder(RemoteFile("olddir"));
  remote->AddFile(RemoteFile("dl.txt"), "download me", remote_time);
  remote->AddFolder(RemoteFile("made"));
  ForceDirectories(LocalFile("rdir"));

  TProfileNotify* items[] = {
      Item("new.txt", AC_ADD_REMOTE),         Item("upd.txt", AC_UPDATE_REMOTE),
      Item("del.txt", AC_DELETE_LOCAL),       Item("gone.txt", AC_DELETE_REMOTE),
      Item("olddir", AC_DELETE_REMOTE, true), Item("missing.txt", AC_DELETE_REMOTE),
      Item("dl.txt", AC_ADD_LOCAL),           Item("made", AC_ADD_LOCAL, true),
      Item("rdir", AC_ADD_REMOTE, true),
  };
  // The server no longer has it: a deletion finds nothing to delete.
  items[5]->SetRemoteModified(45000);
  RunQueue(3);

  for (TProfileNotify* n : items) {
    EXPECT_EQ(n->GetErrorCode(), 0) << n->GetLocalPath() << ": " << n->ErrorMessage();
    EXPECT_TRUE(n->Completed()) << n->GetLocalPath();
    EXPECT_TRUE(EndsText(" OK!", n->ErrorMessage())) << n->ErrorMessage();
  }
  EXPECT_EQ(remote->Read(RemoteFile("new.txt")), "new");
  EXPECT_EQ(remote->Read(RemoteFile("upd.txt")), "updated");
  EXPECT_FALSE(FileExists(LocalFile("del.txt")));
  EXPECT_FALSE(remote->Exists(RemoteFile("gone.txt")));
  EXPECT_FALSE(remote->Exists(RemoteFile("olddir")));
  EXPECT_EQ(ReadAll(LocalFile("dl.txt")), "download me");
  EXPECT_TRUE(DirectoryExists(LocalFile("made")));
  EXPECT_TRUE(remote->IsFolder(RemoteFile("rdir")));
  EXPECT_TRUE(FindFiles(LocalFile(""), "*.tidewell_buffer").empty());
  EXPECT_TRUE(RemoteBuffers().empty());

  // Times travel with the files: the download takes the server's time, the
  // upload gives the server the local one.
  EXPECT_NEAR(MTime(LocalFile("dl.txt")), remote_time, 1.0 / 86400);
  EXPECT_NEAR(items[6]->GetLocalModified(), remote_time, 1.0 / 86400);
  EXPECT_NEAR(remote->Modified(RemoteFile("new.txt")), MTime(LocalFile("new.txt")), 1.0 / 86400);

  // Uploads go through a temporary name; an update removes the old file
  // before the rename.
  EXPECT_EQ(Calls(TRemoteOp::Put, "new.txt.tidewell_buffer"), 1);
  EXPECT_EQ(Calls(TRemoteOp::Put, "new.txt"), 0);
  EXPECT_EQ(Calls(TRemoteOp::Rename, "new.txt"), 1);
  EXPECT_EQ(Calls(TRemoteOp::DeleteFile, "upd.txt"), 1);
  EXPECT_EQ(Calls(TRemoteOp::DeleteFile, "new.txt"), 0);

  EXPECT_EQ(run->Added, 4);
  EXPECT_EQ(run->Updated, 1);
  EXPECT_EQ(run->Deleted, 4);
  EXPECT_EQ(run->TotalBytesCopied, 3 + 7 + 11);
  EXPECT_EQ(queue().SyncedFiles, 9);
  EXPECT_TRUE(run->States.Contains(psEndSync));
}

TEST_F(QueueWorkerTest, ResolvedConflictGoesTheWayItsResolutionSays) {
  // The comparison marks a two-way conflict as a local update and an upload
  // method's as a remote one, whatever the resolution.
  WriteAll(LocalFile("up.txt"), "local wins");
  remote->AddFile(RemoteFile("up.txt"), "remote");
  WriteAll(LocalFile("down.txt"), "local");
  remote->AddFile(RemoteFile("down.txt"), "remote wins");
  TProfileNotify* up = Item("up.txt", AC_CONFLICT | AC_UPDATE_LOCAL | CA_UPLOAD);
  TProfileNotify* down = Item("down.txt", AC_CONFLICT | AC_UPDATE_REMOTE | CA_DOWNLOAD);
  RunQueue(2);
  EXPECT_EQ(remote->Read(RemoteFile("up.txt")), "local wins");
  EXPECT_EQ(ReadAll(LocalFile("up.txt")), "local wins");
  EXPECT_EQ(ReadAll(LocalFile("down.txt")), "remote wins");
  EXPECT_EQ(remote->Read(RemoteFile("down.txt")), "remote wins");
  for (TProfileNotify* n : {up, down}) {
    EXPECT_EQ(n->GetErrorCode(), 0) << n->ErrorMessage();
    EXPECT_TRUE(n->Completed());
  }
  EXPECT_EQ(run->Updated, 2);
}

TEST_F(QueueWorkerTest, MarkedUnchangedItemIsRecordedWithoutTransfer) {
  WriteAll(LocalFile("same.txt"), "same");
  remote->AddFile(RemoteFile("same.txt"), "same");
  TProfileNotify* n = Item("same.txt", AC_MARK_UNCHANGED);
  RunQueue(1);
  EXPECT_TRUE(n->Completed());
  EXPECT_EQ(run->Updated, 1);
  EXPECT_EQ(Calls(TRemoteOp::Connect), 0);

  // The next run finds the pair in the snapshot as it is now.
  TProfileRun next(profile, tracking.path());
  auto again = std::make_unique<TProfileNotifyRealtime>(&next.FileQueue());
  again->SetLocalPath(n->GetLocalPath());
  again->SetRemotePath(n->GetRemotePath());
  ASSERT_TRUE(next.Snapshot().Load());
  next.Snapshot().GetLastModification(*again);
  EXPECT_EQ(again->GetLastLocalModified(), n->GetLocalModified());
  EXPECT_EQ(again->GetLastRemoteModified(), n->GetRemoteModified());
  EXPECT_EQ(again->GetLastRemoteSize(), 4);
}

TEST_F(QueueWorkerTest, CancelledRunStillEndsTheSync) {
  constexpr int kFiles = 20;
  // Transfers that take a while, so that the cancel finds some not begun.
  remote->SetTransferDelayMs(20);
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = "f" + std::to_string(i) + ".txt";
    WriteAll(LocalFile(f), std::string(100000, 'x'));
    Item(f, AC_ADD_REMOTE);
  }
  run->SetState(psStarted);
  queue().TotalThreadNumber = 2;
  queue().Start();
  run->Cancel();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!run->Stopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(run->Stopped());
  EXPECT_TRUE(run->States.Contains(psEndSync));
  EXPECT_LT(run->Added, kFiles);
}

TEST_F(QueueWorkerTest, EmptyUploadIsCompleteAtItsFirstProgressReport) {
  WriteAll(LocalFile("empty.txt"), "");
  TProfileNotify* n = Item("empty.txt", AC_ADD_REMOTE);
  TFileQueueWorkerThread worker(*run, queue(), 0);
  worker.CurrentFile = n;
  worker.HandleTransferProgress(0, 0);
  EXPECT_EQ(n->Percent(), 100);
  EXPECT_EQ(n->GetTransferRate(), 0.0);
}

TEST_F(QueueWorkerTest, FailingTransferIsExecutedOnceMorePerRetry) {
  WriteAll(LocalFile("x.txt"), "x");
  struct {
    int32_t retries;
    int executions;
  } cases[] = {{3, 4}, {0, 1}};
  for (const auto& c : cases) {
    profile.MaxRetryTimes = c.retries;
    remote->ClearCalls();
    run = std::make_unique<TProfileRun>(profile, tracking.path());
    TProfileNotify* n = Item("x.txt", AC_ADD_REMOTE, false, nullptr, "/no-such-folder/x.txt");
    RunQueue(1);
    EXPECT_EQ(remote->Calls(TRemoteOp::Put, "/no-such-folder/x.txt.tidewell_buffer"), c.executions);
    EXPECT_NE(n->GetErrorCode(), 0);
    EXPECT_TRUE(StartsText("File transfer failed. ", n->ErrorMessage())) << n->ErrorMessage();
    EXPECT_EQ(n->FailedCount(), 1);
    EXPECT_FALSE(n->Completed());
    EXPECT_EQ(run->Added, 0);
    // The plan stops: nothing is renamed after the failed transfer.
    EXPECT_EQ(Calls(TRemoteOp::Rename), 0);
  }
}

// A failed transfer still waits and is executed again, a passing one goes
// straight on, and a refused rename of the finished upload fails the item.
TEST_F(QueueWorkerTest, TransferOutcomesFollowTheServersAnswers) {
  WriteAll(LocalFile("x.txt"), "x");
  const std::string buffer = RemoteFile("x.txt") + ".tidewell_buffer";
  struct {
    const char* name;
    std::vector<TRemoteFault> faults;
    int puts;
    bool completed;
    bool paused;
  } cases[] = {
      {"passes at once", {}, 1, true, false},
      {"fails once", {TRemoteFault::Fail(TRemoteOp::Put, 451, "busy").OnCall(1)}, 2, true, true},
      {"rename refused", {TRemoteFault::Fail(TRemoteOp::Rename, 550, "refused")}, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile.MaxRetryTimes = 2;
    remote->ClearCalls();
    remote->ClearFaults();
    for (const TRemoteFault& f : c.faults) remote->AddFault(f);
    remote->Remove(RemoteFile("x.txt"));
    run = std::make_unique<TProfileRun>(profile, tracking.path());
    TProfileNotify* n = Item("x.txt", AC_ADD_REMOTE);
    const auto start = std::chrono::steady_clock::now();
    RunQueue(1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(remote->Calls(TRemoteOp::Put, buffer), c.puts);
    EXPECT_EQ(n->Completed(), c.completed) << n->ErrorMessage();
    EXPECT_EQ(remote->IsFile(RemoteFile("x.txt")), c.completed);
    if (c.paused) {
      EXPECT_GE(took, std::chrono::milliseconds(100));
    }
  }
}

// What the server's answers already told of an upload (the bytes it took
// unchanged, the time it set) is recorded without asking again; what they
// left open is read back. Either way the item holds what the server has.
TEST_F(QueueWorkerTest, UploadIsRecordedAsTheServerHoldsIt) {
  WriteAll(LocalFile("x.txt"), "line\nline\n");
  SetMTime(LocalFile("x.txt"), EncodeDateTime(2022, 3, 4, 5, 6, 7));
  profile.FTPSite.MDTMSupported = true;
  struct {
    const char* name;
    bool set_time;
    TTransferMode mode;
    int reads;
  } cases[] = {
      {"time set, binary", true, tmBinary, 0},
      {"server's own time", false, tmBinary, 1},
      {"text type may change the size", true, tmAscII, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile.PostUpdateRemoteTime->Enabled = c.set_time;
    profile.TransferMode = c.mode;
    remote->ClearCalls();
    remote->Remove(RemoteFile("x.txt"));
    run = std::make_unique<TProfileRun>(profile, tracking.path());
    TProfileNotify* n = Item("x.txt", AC_ADD_REMOTE);
    RunQueue(1);
    ASSERT_TRUE(n->Completed()) << n->ErrorMessage();
    EXPECT_EQ(Calls(TRemoteOp::GetDate), c.reads);
    EXPECT_EQ(n->GetRemoteModified(), remote->Modified(RemoteFile("x.txt")));
    EXPECT_EQ(n->GetRemoteSize(), remote->Size(RemoteFile("x.txt")));
    EXPECT_EQ(n->GetRemoteTimePrecision(), 1);
  }
}

// A folder the run has just made is not looked for again; one the server
// said was there already is.
TEST_F(QueueWorkerTest, FolderIsLookedAtOnlyWhenItWasNotMadeNow) {
  remote->AddFolder(RemoteFile("old"));
  ForceDirectories(LocalFile("new"));
  ForceDirectories(LocalFile("old"));
  TProfileNotify* made = Item("new", AC_ADD_REMOTE, true);
  TProfileNotify* found = Item("old", AC_ADD_REMOTE, true);
  RunQueue(1);
  for (TProfileNotify* n : {made, found}) EXPECT_TRUE(n->Completed()) << n->ErrorMessage();
  EXPECT_TRUE(remote->IsFolder(RemoteFile("new")));
  EXPECT_EQ(Calls(TRemoteOp::CheckDir, "new"), 0);
  EXPECT_EQ(Calls(TRemoteOp::CheckDir, "old"), 1);
}

TEST_F(QueueWorkerTest, FileTransfersUseAtMostOneWorkerPerFile) {
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) WriteAll(LocalFile(f), f);
  struct {
    int32_t threads;
    size_t workers;
  } cases[] = {{5, 3}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    run = std::make_unique<TProfileRun>(profile, tracking.path());
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) Item(f, AC_ADD_REMOTE);
    RunQueue(c.threads);
    EXPECT_EQ(queue().Workers().size(), c.workers) << c.threads;
    EXPECT_EQ(run->Added, 3);
  }
}

TEST_F(QueueWorkerTest, RemoteFolderDeletionsRunOnTheFirstWorkerDeepestFirst) {
  remote->AddFolder(RemoteFile("a/b/c"));
  TProfileNotify* a = Item("a", AC_DELETE_REMOTE, true);
  TProfileNotify* b = Item("a/b", AC_DELETE_REMOTE, true, a);
  TProfileNotify* c = Item("a/b/c", AC_DELETE_REMOTE, true, b);
  RunQueue(3);
  EXPECT_EQ(queue().Workers().size(), 1u);
  // A server removes only empty folders, so each succeeded only after the
  // one inside it.
  for (TProfileNotify* n : {a, b, c}) EXPECT_EQ(n->GetErrorCode(), 0) << n->ErrorMessage();
  EXPECT_FALSE(remote->IsFolder(RemoteFile("a")));
  EXPECT_EQ(run->Deleted, 3);
}

TEST_F(QueueWorkerTest, LocalDeletionsKeepWhatIsStillInAFolder) {
  ForceDirectories(LocalFile("kept/sub"));
  WriteAll(LocalFile("kept/excluded.tmp"), "x");
  ForceDirectories(LocalFile("full"));
  WriteAll(LocalFile("full/file.txt"), "x");
  ForceDirectories(LocalFile("empty"));
  TProfileNotify* kept = Item("kept", AC_DELETE_LOCAL, true);
  TProfileNotify* full = Item("full", AC_DELETE_LOCAL, true);
  TProfileNotify* empty = Item("empty", AC_DELETE_LOCAL, true);
  TProfileNotify* gone = Item("gone.txt", AC_DELETE_LOCAL);
  gone->SetLocalModified(45000);
  queue().AddToCount(queue().ExcludedSubItems, kept, 1);
  RunQueue(2);

  EXPECT_EQ(kept->GetErrorCode(), -1);
  EXPECT_EQ(kept->ErrorMessage(), ResText("CantDelExclude"));
  EXPECT_EQ(full->GetErrorCode(), -1);
  EXPECT_EQ(full->ErrorMessage(), ResFormat("UnableDelNonEmtpyDir", {full->GetLocalPath()}));
  EXPECT_TRUE(FileExists(LocalFile("kept/excluded.tmp")));
  EXPECT_TRUE(FileExists(LocalFile("full/file.txt")));
  for (TProfileNotify* n : {empty, gone}) {
    EXPECT_EQ(n->GetErrorCode(), 0) << n->ErrorMessage();
    EXPECT_EQ(n->GetLocalModified(), -1.0);
  }
  EXPECT_FALSE(DirectoryExists(LocalFile("empty")));
  EXPECT_EQ(run->Deleted, 2);
  // Local work needs no connection.
  EXPECT_EQ(Calls(TRemoteOp::Connect), 0);
}

}  // namespace
}  // namespace tw
