/*
 * Tests the per-profile snapshot, the record of how both sides of an item looked at the last sync.
 * A sync calls BeginAdd(), then Add() for items as they finish, then EndAdd(), which moves the new
 * table over the live one. The next run calls Load() and GetLastModification() to fill an item's
 * last values, then Unload(). AddRealtime() writes into the live table directly. A marker entry
 * says how the keys were made, and a table without the right marker reads as a first run. The
 * fixture's items have distinct current and last values, so a check shows which set was stored.
 */
#include "engine/snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/debug.h"
#include "core/str_utils.h"
#include "engine/fake_queue.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::TempDir;
using test::TFakeQueue;

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class SnapshotTest : public ::testing::Test {
 protected:
  ~SnapshotTest() override {
    TDebug::DeleteInstance();
    TConfig::DeleteInstance();
  }
  TProfileNotifyRealtime* Item(const std::string& name, uint32_t action) {
    // `items` owns the object, and the returned pointer stays good while the vector grows because
    // just the unique_ptr moves. Two calls with one name give two objects with the same key, as
    // two runs would see one file.
    items.push_back(std::make_unique<TProfileNotifyRealtime>(&queue));
    TProfileNotifyRealtime* n = items.back().get();
    n->SetLocalPath("/data/" + name);
    n->SetRemotePath("/backup/" + name);
    n->SetAction(action);
    // Current values ...
    n->SetLocalModified(45001.0);
    n->SetRemoteModified(45002.0);
    n->SetLocalSize(10);
    n->SetRemoteSize(20);
    n->SetLocalCRC(1);
    n->SetRemoteCRC(2);
    // ... and what the last sync recorded.
    n->SetLastLocalModified(45000.1);
    n->SetLastRemoteModified(45000.2);
    n->SetLastLocalSize(5);
    n->SetLastRemoteSize(6);
    n->SetLastLocalCRC(7);
    n->SetLastRemoteCRC(8);
    return n;
  }
  // The live snapshot's entry for an item, read through a fresh table.
  const THTSnapshotEntry* LiveEntry(const TProfileNotify& n) {
    // A failed load and a missing key both give null. The entry belongs to `reader`, so a test
    // uses it before the next call here or a Reset().
    reader.SetPersistentFile(snap.LivePath());
    if (!reader.Load()) return nullptr;
    return reader.Find(n.Key());
  }
  // `skipped` takes the path through BeginAdd() and `done` the one through Add(). Each call
  // replaces the whole live snapshot, so records of earlier calls are gone afterwards.
  void Sync(const std::vector<TProfileNotify*>& skipped, const std::vector<TProfileNotify*>& done) {
    snap.BeginAdd(skipped);
    for (TProfileNotify* n : done) snap.Add(*n);
    ASSERT_TRUE(snap.EndAdd()) << snap.ErrorText();
  }

  test::ScopedConfigDir config;
  TempDir dir;
  TFakeQueue queue;
  TSnapshot snap{&queue.profile, dir.path()};
  std::vector<std::unique_ptr<TProfileNotifyRealtime>> items;
  TSharedHashTable<THTSnapshotEntry> reader;
};

TEST_F(SnapshotTest, FilesAreNamedAfterTheProfile) {
  EXPECT_EQ(snap.LivePath(), dir.path() + "1234.v4.ht");
  EXPECT_EQ(snap.NewPath(), dir.path() + "1234.v4.ht.new");
  EXPECT_TRUE(snap.IsFirstRun());
  EXPECT_FALSE(snap.Load());
}

TEST_F(SnapshotTest, AddRecordsWhatTheNextRunMustSee) {
  enum TWritten { kNothing, kCurrent, kLast, kLocalCurrentRemoteLast };
  struct Case {
    const char* name;
    uint32_t action;
    int64_t bytes_copied;
    int32_t failed;
    bool fast;
    TDateTime remote_modified;
    TWritten written;
  } cases[] = {
      {"completed upload", AC_ADD_REMOTE, 10, 0, false, 45002.0, kCurrent},
      {"skipped", AC_SKIP, -1, 0, false, 45002.0, kCurrent},
      {"failed update", AC_UPDATE_REMOTE, -1, 0, false, 45002.0, kLast},
      {"copied but failed", AC_UPDATE_LOCAL, 20, 1, false, 45002.0, kLast},
      {"conflict left alone", AC_CONFLICT | CA_SKIP, -1, 0, false, 45002.0, kLast},
      {"failed delete", AC_DELETE_REMOTE, -1, 0, false, 45002.0, kCurrent},
      {"failed add", AC_ADD_REMOTE, -1, 0, false, 45002.0, kNothing},
      // Without a record the next run would take both sides for new and
      // send one over the other's edit.
      {"failed resolved conflict", AC_CONFLICT | CA_UPLOAD | AC_UPDATE_REMOTE, -1, 0, false,
       45002.0, kLast},
      {"fast upload, server not listed", AC_ADD_REMOTE, 10, 0, true, -1.0, kLocalCurrentRemoteLast},
      {"upload, remote absent", AC_ADD_REMOTE, 10, 0, false, -1.0, kCurrent},
  };
  // A completed copy stores the current values. A failed update keeps the last ones, so the change
  // still shows in the next run: `copied but failed` has all its 20 bytes but one failure, and
  // stores 45000.1, not 45001.0. A failed add has no earlier sync to fall back on and stores
  // nothing. In fast mode a remote time of -1 means not looked at, so the last remote values stay;
  // otherwise it means absent and is stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.profile.SyncMethod.FastSync = c.fast;
    TProfileNotifyRealtime* n = Item(c.name, c.action);
    n->SetBytesCopied(c.bytes_copied);
    n->SetRemoteModified(c.remote_modified);
    if (c.failed) queue.failed[n] = c.failed;
    Sync({}, {n});
    const THTSnapshotEntry* e = LiveEntry(*n);
    if (c.written == kNothing) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    const bool local_last = c.written == kLast;
    const bool remote_last = c.written == kLast || c.written == kLocalCurrentRemoteLast;
    EXPECT_EQ(e->LocalModified, local_last ? 45000.1 : 45001.0);
    EXPECT_EQ(e->LocalSize, local_last ? 5 : 10);
    EXPECT_EQ(e->LocalCRC, local_last ? 7 : 1);
    EXPECT_EQ(e->RemoteModified, remote_last ? 45000.2 : c.remote_modified);
    EXPECT_EQ(e->RemoteSize, remote_last ? 6 : 20);
    EXPECT_EQ(e->RemoteCRC, remote_last ? 8 : 2);
  }
}

TEST_F(SnapshotTest, BeginAddWritesSkippedAndCompletedItemsAndTheMarker) {
  TProfileNotifyRealtime* skipped = Item("skipped", AC_SKIP);
  TProfileNotifyRealtime* done = Item("done", AC_ADD_REMOTE);
  done->SetBytesCopied(10);
  TProfileNotifyRealtime* conflict = Item("conflict", AC_CONFLICT | CA_SKIP);
  TProfileNotifyRealtime* mark = Item("mark", AC_MARK_UNCHANGED);
  mark->SetBytesCopied(10);
  TProfileNotifyRealtime* pending = Item("pending", AC_ADD_REMOTE);
  // Three items qualify: the skipped one, the completed upload and the conflict. `mark` is left
  // out although it has bytes copied, and `pending` because it has none.
  snap.BeginAdd(items);
  EXPECT_EQ(snap.SnapshotSkipped, 3);
  ASSERT_TRUE(snap.EndAdd());
  EXPECT_NE(LiveEntry(*skipped), nullptr);
  EXPECT_NE(LiveEntry(*done), nullptr);
  EXPECT_NE(LiveEntry(*conflict), nullptr);
  EXPECT_EQ(LiveEntry(*mark), nullptr);
  EXPECT_EQ(LiveEntry(*pending), nullptr);
  const THTSnapshotEntry* marker = reader.Find(TSnapshot::kMarkerKey);
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->Reserved, TSnapshot::kKeysKeepCase);
}

// A run that could not list every folder whole keeps the records of the
// files it did not see; a run that saw everything drops them, and what a
// run did see always takes its new values.
TEST_F(SnapshotTest, RecordsOfUnseenFilesStayOnlyWhenTheRunDidNotSeeEverything) {
  TProfileNotifyRealtime* unseen = Item("docs/b.txt", AC_SKIP);
  TProfileNotifyRealtime* seen = Item("a.txt", AC_SKIP);
  Sync({unseen, seen}, {});
  seen->SetLocalModified(45100.0);

  // `true` says that the run did not see everything, so old records without a new value are
  // carried over: `docs/b.txt` keeps 45001.0, while `a.txt` takes 45100.0.
  snap.BeginAdd(std::vector<TProfileNotify*>{seen}, true);
  ASSERT_TRUE(snap.EndAdd()) << snap.ErrorText();
  ASSERT_NE(LiveEntry(*unseen), nullptr);
  EXPECT_EQ(LiveEntry(*unseen)->LocalModified, 45001.0);
  ASSERT_NE(LiveEntry(*seen), nullptr);
  EXPECT_EQ(LiveEntry(*seen)->LocalModified, 45100.0);
  EXPECT_NE(reader.Find(TSnapshot::kMarkerKey), nullptr);
  reader.Reset();

  Sync({seen}, {});
  EXPECT_EQ(LiveEntry(*unseen), nullptr);
  EXPECT_NE(LiveEntry(*seen), nullptr);
}

TEST_F(SnapshotTest, SyncWithoutQualifyingItemsLeavesOnlyTheMarker) {
  test::WriteAll(snap.NewPath(), "leftover of a crashed run");
  Sync({}, {});
  EXPECT_FALSE(FileExists(snap.NewPath()));
  EXPECT_FALSE(snap.IsFirstRun());
  TSharedHashTable<THTSnapshotEntry> t;
  t.SetPersistentFile(snap.LivePath());
  ASSERT_EQ(t.BeginRealtime(), 0);
  // The marker is itself an entry, so a sync of nothing counts 1 and ends the first-run state.
  EXPECT_EQ(t.EntryCount(), 1);
  const THTSnapshotEntry* e = t.Find(TSnapshot::kMarkerKey);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->LocalModified, 0.0);
  EXPECT_EQ(e->RemoteSize, 0);
}

TEST_F(SnapshotTest, GetLastModificationCopiesRecordedValuesOrMarksUnknown) {
  TProfileNotifyRealtime* known = Item("known", AC_SKIP);
  Sync({known}, {});
  ASSERT_TRUE(snap.Load());
  TProfileNotifyRealtime* again = Item("known", AC_NONE);
  again->SetLastLocalModified(0);
  snap.GetLastModification(*again);
  EXPECT_EQ(again->GetLastLocalModified(), 45001.0);
  EXPECT_EQ(again->GetLastRemoteModified(), 45002.0);
  EXPECT_EQ(again->GetLastLocalSize(), 10);
  EXPECT_EQ(again->GetLastRemoteSize(), 20);
  EXPECT_EQ(again->GetLastLocalCRC(), 1);
  EXPECT_EQ(again->GetLastRemoteCRC(), 2);

  TProfileNotifyRealtime* unknown = Item("unknown", AC_NONE);
  snap.GetLastModification(*unknown);
  EXPECT_EQ(unknown->GetLastLocalModified(), -1.0);
  EXPECT_EQ(unknown->GetLastRemoteModified(), -1.0);
  // An unknown item gets its own current sizes, 10 and 20, in place of the 5 and 6 set by Item().
  // The sizes therefore do not mark it as new; the times of -1 do.
  EXPECT_EQ(unknown->GetLastLocalSize(), 10);
  EXPECT_EQ(unknown->GetLastRemoteSize(), 20);
  EXPECT_EQ(unknown->GetLastLocalCRC(), 0);
  EXPECT_EQ(unknown->GetLastRemoteCRC(), 0);
  snap.Unload();

  EXPECT_TRUE(snap.Delete());
  EXPECT_TRUE(snap.IsFirstRun());
}

TEST_F(SnapshotTest, DamagedLiveSnapshotIsReportedAndLeftAlone) {
  test::WriteAll(snap.LivePath(), std::string(100, '\7'));
  EXPECT_FALSE(snap.Load());
  EXPECT_NE(snap.ErrorText().find("not a multiple"), std::string::npos);
  TProfileNotifyRealtime* n = Item("rt", AC_ADD_REMOTE);
  n->SetBytesCopied(10);
  snap.AddRealtime(*n);
  EXPECT_EQ(test::ReadAll(snap.LivePath()), std::string(100, '\7'));
  // Without a table written by this run there is nothing to put in place;
  // a leftover of a crashed run is not taken for one.
  test::WriteAll(snap.NewPath(), std::string(72, '\1'));
  // 72 bytes is a whole entry, so the size is not what stops this file: EndAdd() refuses because
  // no BeginAdd() came before it.
  EXPECT_FALSE(snap.EndAdd());
  EXPECT_EQ(test::ReadAll(snap.LivePath()), std::string(100, '\7'));
}

TEST_F(SnapshotTest, AddRealtimeCreatesTheLiveSnapshotThroughGrowth) {
  TProfileNotifyRealtime* pending = Item("pending", AC_ADD_REMOTE);
  // Neither item has anything to record: one copied nothing, the other is gone from the remote
  // side. The live file must not be created for them, so the first-run state lasts.
  snap.AddRealtime(*pending);
  TProfileNotifyRealtime* deleted = Item("deleted", AC_DELETE_REMOTE);
  deleted->SetRemoteModified(-1.0);
  snap.AddRealtime(*deleted);
  EXPECT_TRUE(snap.IsFirstRun());

  TProfileNotifyRealtime* n = Item("rt", AC_ADD_REMOTE);
  n->SetBytesCopied(10);
  snap.AddRealtime(*n);
  // The live file starts empty and is grown by the first realtime add, hence 36,353 slots and not
  // the 17,519 of a table begun with Add().
  EXPECT_EQ(SizeOf(snap.LivePath()), 36353 * 72);
  const THTSnapshotEntry* e = LiveEntry(*n);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RemoteModified, 45002.0);
  // The table made here says how its keys were made, so the next run
  // trusts it.
  const THTSnapshotEntry* marker = reader.Find(TSnapshot::kMarkerKey);
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->Reserved, TSnapshot::kKeysKeepCase);
  EXPECT_FALSE(snap.IsFirstRun());
  // The realtime open below takes the file without sharing, so the reader lets go of it first. The
  // count of 2 is the item and the marker.
  reader.Reset();
  TSharedHashTable<THTSnapshotEntry> t;
  t.SetPersistentFile(snap.LivePath());
  ASSERT_EQ(t.BeginRealtime(), 0);
  EXPECT_EQ(t.EntryCount(), 2);
}

TEST_F(SnapshotTest, NamesThatDifferOnlyInCaseKeepTheirOwnValues) {
  std::vector<TProfileNotify*> written;
  int64_t size = 100;
  for (const char* name : {"Readme.txt", "readme.txt", "README.TXT"}) {
    TProfileNotifyRealtime* n = Item(name, AC_SKIP);
    // The three names get sizes 101, 102 and 103. Keys folded to one case would share one record,
    // and at least two names would read back a wrong size.
    n->SetLocalSize(++size);
    written.push_back(n);
  }
  Sync(written, {});
  ASSERT_TRUE(snap.Load());
  size = 100;
  for (const char* name : {"Readme.txt", "readme.txt", "README.TXT"}) {
    TProfileNotifyRealtime* again = Item(name, AC_NONE);
    snap.GetLastModification(*again);
    EXPECT_EQ(again->GetLastLocalSize(), ++size) << name;
    EXPECT_EQ(again->GetLastLocalModified(), 45001.0) << name;
  }
}

// A snapshot of the earlier key rule (lower-cased keys, a marker without the
// key format) could hand one name's history to another and turn it into a
// deletion; it reads as no snapshot until a sync replaces it.
TEST_F(SnapshotTest, SnapshotWithLowerCasedKeysReadsAsAFirstRun) {
  TProfileNotifyRealtime* lower = Item("readme.txt", AC_SKIP);
  {
    TSharedHashTable<THTSnapshotEntry> old;
    old.SetPersistentFile(snap.LivePath());
    old.Add(TSnapshot::kMarkerKey);
    // Lower-casing leaves this key as it is: trusted, its entry would match.
    THTSnapshotEntry* e = old.Add(LowerCase(lower->Key()));
    e->LocalModified = 45001.0;
    e->RemoteModified = 45002.0;
    ASSERT_EQ(old.Flush(), 0);
  }
  EXPECT_TRUE(snap.IsFirstRun());
  // Load() succeeds because the file is well formed; the marker alone holds the records back. So
  // IsFirstRun() stays true and the lookup gives -1 rather than 45001.0.
  ASSERT_TRUE(snap.Load()) << snap.ErrorText();
  EXPECT_TRUE(snap.IsFirstRun());
  snap.GetLastModification(*lower);
  EXPECT_EQ(lower->GetLastLocalModified(), -1.0);
  EXPECT_EQ(lower->GetLastRemoteModified(), -1.0);
  snap.Unload();

  // The sync's new snapshot replaces it and is trusted from then on.
  TProfileNotifyRealtime* kept = Item("readme.txt", AC_SKIP);
  Sync({kept}, {});
  EXPECT_FALSE(snap.IsFirstRun());
  ASSERT_TRUE(snap.Load());
  TProfileNotifyRealtime* again = Item("readme.txt", AC_NONE);
  snap.GetLastModification(*again);
  EXPECT_EQ(again->GetLastLocalModified(), 45001.0);
}

TEST_F(SnapshotTest, WorkersAddConcurrentlyThroughGrowth) {
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 5000;  // 20,000 entries: the table grows once
  // The items are made before the threads start, since Item() appends to a vector without a lock.
  for (int i = 0; i < kWorkers * kPerWorker; ++i) Item("f" + std::to_string(i), AC_SKIP);
  snap.BeginAdd(std::vector<TProfileNotify*>{});
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([this, w] {
      // Worker w takes items w, w + 4, w + 8 and so on, so each item is added once and the threads
      // meet in the table, not on an item.
      for (int i = w; i < kWorkers * kPerWorker; i += kWorkers) snap.Add(*items[i]);
    });
  for (auto& t : workers) t.join();
  ASSERT_TRUE(snap.EndAdd());
  reader.SetPersistentFile(snap.LivePath());
  ASSERT_TRUE(reader.Load());
  // With the marker, 20,001 entries pass the 12,614 at which 17,519 slots are too few, and stay
  // under 72 % of 36,353, so one growth is expected.
  EXPECT_EQ(SizeOf(snap.LivePath()), 36353 * 72);
  for (const auto& n : items) ASSERT_NE(reader.Find(n->Key()), nullptr) << n->Key();
}

// The replacement of the live snapshot is stopped for good (SIGKILL) after
// each of its steps; whatever the moment, the live snapshot is whole, and it
// is the old one as long as the new one still waits beside it.
int g_pipe_write = -1;
// The hook gets a step name and nothing else, so the step to stop at and the pipe come in through
// globals. Both must be set before the hook is installed: strcmp() cannot take the initial null.
const char* g_stop_step = nullptr;

void StopAtStep(const char* step) {
  if (std::strcmp(step, g_stop_step) != 0) return;
  // The byte tells the parent that the step is reached. The process then stays here; pause()
  // returns after a handled signal, so it sits in a loop.
  char c = 'x';
  (void)!write(g_pipe_write, &c, 1);
  for (;;) pause();
}

TEST_F(SnapshotTest, ReplacementSurvivesAKillBetweenAnySteps) {
  for (const char* step : {"flushed", "closed", "renamed"}) {
    SCOPED_TRACE(step);
    unlink(snap.LivePath().c_str());
    unlink(snap.NewPath().c_str());
    TProfileNotifyRealtime* old_item = Item("old", AC_SKIP);
    TProfileNotifyRealtime* new_item = Item("new", AC_SKIP);
    Sync({old_item}, {});

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      g_pipe_write = fds[1];
      g_stop_step = step;
      TSnapshot::SetStepHook(StopAtStep);
      TSnapshot child(&queue.profile, dir.path());
      std::vector<TProfileNotify*> list{new_item};
      child.BeginAdd(list);
      child.EndAdd();
      // _exit() skips the exit handlers and static destructors inherited from the test program,
      // and keeps the child from running further tests.
      _exit(0);
    }
    // With the parent's write end closed, a child that ended without reaching the step makes
    // read() return 0 and fail the check; otherwise the parent would wait for ever.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    ASSERT_TRUE(FileExists(snap.LivePath()));
    reader.SetPersistentFile(snap.LivePath());
    ASSERT_TRUE(reader.Load()) << reader.ErrorText();
    ASSERT_NE(reader.Find(TSnapshot::kMarkerKey), nullptr);
    const bool new_waiting = FileExists(snap.NewPath());
    // After `flushed` and `closed` the new file still waits and the live one holds the old item
    // alone. After `renamed` it is gone and the live one holds the new item alone. A mixture fails
    // one of these checks.
    EXPECT_EQ(reader.Find(old_item->Key()) != nullptr, new_waiting);
    EXPECT_EQ(reader.Find(new_item->Key()) != nullptr, !new_waiting);
    EXPECT_EQ(new_waiting, std::strcmp(step, "renamed") != 0);
    reader.Reset();
  }
}

}  // namespace
}  // namespace tw
