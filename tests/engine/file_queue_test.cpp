// The file queue: priorities, category assignment, the order in which items
// are handed out, sorting, the key index and its file, and the hand-back of
// an item whose worker the server refused a connection.
#include "engine/file_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/profile.h"
#include "engine/assertion_error.h"
#include "engine/profile_notify.h"
#include "fake_run_host.h"
#include "platform/paths.h"
#include "queue_fixture.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::TempDir;

// Runs before main, so the environment is registered before the first test starts. GoogleTest
// takes ownership of the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::ConfigEnvironment);

// Gives each test a queue over a fake host, with a tracking folder of its own. Items are added
// first and then put into their categories by AddToHelperContainer. Add leaves that second step to
// the test, because several tests change an item in between.
class FileQueueTest : public ::testing::Test {
 protected:
  FileQueueTest() : host(profile, tracking.path()) {
    // The ID is set before the queue exists, as it becomes the start of the index file's name.
    profile.ID = "0042";
    profile.Name = "Queue";
    queue_ = std::make_unique<TFileQueue>(host);
  }

  TFileQueue& queue() { return *queue_; }

  // The queue takes ownership of the item. The returned pointer is for inspection and must not be
  // used after the queue is cleared or destroyed.
  TProfileNotify* Add(const std::string& name, uint32_t action, bool dir = false,
                      TProfileNotify* parent = nullptr) {
    auto n = std::make_unique<TProfileNotifyRealtime>(&queue());
    n->SetLocalPath("/l/" + name);
    n->SetRemotePath("/r/" + name);
    n->SetIsDirectory(dir);
    n->SetLocalModified(dir ? 0 : 45000);
    n->SetAction(action);
    // Set before the item is handed over, so the queue sees the folder it belongs to from the
    // start.
    n->Parent = parent;
    return queue().AddLocal(std::move(n));
  }

  // Every item handed to the worker, by local name, until none is left.
  std::vector<std::string> Drain(int32_t worker, bool only_local = false) {
    std::vector<std::string> names;
    // Starts as null and is then passed back on each call, because NextFile also uses it to learn
    // which item the worker has finished with.
    TProfileNotify* file = nullptr;
    while (queue().NextFile(file, worker, only_local, false)) names.push_back(file->LocalName());
    return names;
  }

  // The order of these members matters. The host refers to the profile, and the queue is built on
  // the host, so the queue is destroyed first and the folder last.
  TempDir tracking;
  TProfile profile;
  test::TFakeRunHost host;
  std::unique_ptr<TFileQueue> queue_;
};

TEST_F(FileQueueTest, PriorityComesFromTheExtensionList) {
  struct {
    const char* list;
    const char* name;
    bool dir;
    int32_t expect;
  } cases[] = {
      {"*.txt;*.doc", "a.txt", false, 2},     {"*.txt;*.doc", "B.TXT", false, 2},
      {"*.txt;*.doc", "c.doc", false, 3},     {"*.txt;*.doc", "d.pdf", false, 9998},
      {"*.txt;*.doc", "noext", false, 9998},  {"*.doc;*", "noext", false, 3},
      {"*.txt;*.doc", "dir.txt", true, 9998}, {"", "a.txt", false, 9998},
  };
  for (const auto& c : cases) {
    queue().SetPriorityListStr(c.list);
    EXPECT_EQ(Add(c.name, AC_ADD_REMOTE, c.dir)->GetPriority(), c.expect)
        << c.list << " " << c.name;
  }
  // Empty parts are dropped and a closing semicolon is added when the list is read back. An empty
  // list stays empty.
  queue().SetPriorityListStr(";*.txt;;*.doc");
  EXPECT_EQ(queue().PriorityListStr(), "*.txt;*.doc;");
  queue().SetPriorityListStr("");
  EXPECT_EQ(queue().PriorityListStr(), "");

  auto excluded = std::make_unique<TProfileNotifyRealtime>(&queue());
  excluded->SetLocalPath("/l/x");
  excluded->SetPriority(kExcludedPriority);
  // An item that is already excluded must not enter the queue this way, and the queue refuses it
  // with an assertion.
  EXPECT_THROW(queue().AddLocal(std::move(excluded)), EAssertionFailed);
}

TEST_F(FileQueueTest, CategoriesAreHandedOutInTheirFixedOrder) {
  // Added in an order unlike the dispatch order, so that only the category
  // decides.
  TProfileNotify* items[] = {
      Add("upload.txt", AC_ADD_REMOTE),
      Add("download.txt", AC_UPDATE_LOCAL),
      Add("conflict-up.txt", AC_CONFLICT | AC_UPDATE_REMOTE | CA_UPLOAD),
      Add("conflict-skip.txt", AC_CONFLICT | AC_UPDATE_REMOTE | CA_SKIP),
      Add("rdir", AC_ADD_REMOTE, true),
      Add("rdel1.txt", AC_DELETE_REMOTE),
      Add("rdel2.txt", AC_DELETE_REMOTE),
      Add("rdeldir1", AC_DELETE_REMOTE, true),
      Add("rdeldir2", AC_DELETE_REMOTE, true),
      Add("ldir1", AC_ADD_LOCAL, true),
      Add("ldir2", AC_ADD_LOCAL, true),
      Add("ldeldir1", AC_DELETE_LOCAL, true),
      Add("ldeldir2", AC_DELETE_LOCAL, true),
      Add("ldel1.txt", AC_DELETE_LOCAL),
      Add("ldel2.txt", AC_DELETE_LOCAL),
      Add("same.txt", AC_MARK_UNCHANGED),
      Add("nothing.txt", AC_NONE),
      Add("dir-update", AC_UPDATE_REMOTE, true),
      Add("skipped.txt", AC_SKIP),
  };
  // Index 18 is skipped.txt. The priority is set after adding, since AddLocal refuses an item that
  // already has it.
  items[18]->SetPriority(kExcludedPriority);
  for (TProfileNotify* n : items) queue().AddToHelperContainer(n);

  EXPECT_EQ(host.skips_uncounted, 1);  // the excluded skip leaves the count
  // Of the 19 items four get no category: the conflict marked to skip, the item without an action,
  // the folder update and the excluded skip.
  EXPECT_EQ(queue().ValidFileInQueue(), 15);
  // Folders to delete leave last-in first-out, so ldeldir2 comes before ldeldir1 and a subfolder
  // listed after its parent goes first. Folders to create leave in the order added, so a parent
  // exists before its children.
  const std::vector<std::string> expect = {
      "same.txt", "ldel1.txt", "ldel2.txt",  "ldeldir2",     "ldeldir1",
      "ldir1",    "ldir2",     "rdel2.txt",  "rdel1.txt",    "rdeldir2",
      "rdeldir1", "rdir",      "upload.txt", "download.txt", "conflict-up.txt"};
  EXPECT_EQ(Drain(0), expect);
  EXPECT_EQ(queue().ValidFileInQueue(), 0);
}

TEST_F(FileQueueTest, OnlyWorkerZeroDeletesRemoteFoldersAndLocalOnlyStopsAtTheServer) {
  TProfileNotify* top = Add("top", AC_DELETE_REMOTE, true);
  TProfileNotify* mid = Add("top/mid", AC_DELETE_REMOTE, true, top);
  Add("top/mid/deep", AC_DELETE_REMOTE, true, mid);
  Add("new", AC_ADD_LOCAL, true);
  // Parents are put in before their subfolders, the order on which the reversed deletion below
  // depends.
  for (auto& n : queue().Items) queue().AddToHelperContainer(n.get());

  EXPECT_EQ(Drain(1, true), std::vector<std::string>{"new"});
  // The three remote folder deletions are still waiting, but worker 1 is not given them even
  // without the local-only limit.
  EXPECT_TRUE(Drain(1).empty());
  // Deepest first, since a folder has to be empty of subfolders before it can be deleted.
  EXPECT_EQ(Drain(0), (std::vector<std::string>{"deep", "mid", "top"}));
}

TEST_F(FileQueueTest, ReturnedItemsCountForThemselvesAndTheirFolders) {
  TProfileNotify* dir = Add("d", AC_ADD_REMOTE, true);
  TProfileNotify* file = Add("d/f.txt", AC_ADD_REMOTE, false, dir);
  for (auto& n : queue().Items) queue().AddToHelperContainer(n.get());
  TProfileNotify* current = nullptr;
  ASSERT_TRUE(queue().NextFile(current, 0, false, false));
  // Taking the folder out does not count it yet. An item is counted when the worker comes back for
  // the next one.
  EXPECT_EQ(queue().CountOf(queue().ValidChildCount, dir), 0);
  ASSERT_TRUE(queue().NextFile(current, 0, false, false));
  EXPECT_EQ(current, file);
  EXPECT_EQ(queue().CountOf(queue().ValidChildCount, dir), 1);
  // The call returns nothing new but still counts the item passed in. The folder ends at 2, one
  // for itself and one for its file, and the file at 1.
  EXPECT_FALSE(queue().NextFile(current, 0, false, false));
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(queue().CountOf(queue().ValidChildCount, dir), 2);
  EXPECT_EQ(queue().CountOf(queue().ValidChildCount, file), 1);
}

TEST_F(FileQueueTest, HandedBackItemIsTheNextOneOut) {
  Add("a.txt", AC_ADD_REMOTE);
  Add("b.txt", AC_ADD_REMOTE);
  Add("x.txt", AC_DELETE_REMOTE);
  Add("y.txt", AC_DELETE_REMOTE);
  for (auto& n : queue().Items) queue().AddToHelperContainer(n.get());
  // Remote file deletions leave from the back, uploads from the front.
  for (const char* expect : {"y.txt", "x.txt", "a.txt"}) {
    // Null again in each round, so the call does not count the item from the round before.
    TProfileNotify* taken = nullptr;
    ASSERT_TRUE(queue().NextFile(taken, 0, false, false));
    ASSERT_EQ(taken->LocalName(), expect);
    // The item has to return to the end it was taken from. At the other end of the deletions,
    // y.txt would come after x.txt and the next call would return the wrong item.
    queue().HandBack(taken);
    TProfileNotify* again = nullptr;
    ASSERT_TRUE(queue().NextFile(again, 0, false, false));
    EXPECT_EQ(again, taken);
  }
  // Four items were added and three finally taken, so b.txt is left. Handing back must restore
  // this count as well.
  EXPECT_EQ(queue().ValidFileInQueue(), 1);
}

TEST_F(FileQueueTest, SortPutsPriorityOrTimeOrderFirst) {
  queue().SetPriorityListStr("*.txt;*.doc");
  TProfileNotify* up_old = Add("old.doc", AC_ADD_REMOTE);
  TProfileNotify* up_new = Add("new.txt", AC_UPDATE_REMOTE);
  TProfileNotify* dl_old = Add("dl-old.doc", AC_ADD_LOCAL);
  TProfileNotify* dl_new = Add("dl-new.txt", AC_UPDATE_LOCAL);
  up_old->SetLocalModified(45000.5);
  up_new->SetLocalModified(45001.5);
  // Only the remote time orders downloads; their local times say otherwise.
  dl_old->SetRemoteModified(45000.25);
  dl_old->SetLocalModified(45009);
  // Times are counted in days and a day has 86,400,000 ms. The gap is about 0.00000002 days, so
  // the order has to hold below a whole second.
  dl_new->SetRemoteModified(45000.25 + 2.0 / 86400000);  // 2 ms later
  dl_new->SetLocalModified(45000);
  auto sorted = [&](TFileTimeOrder order) {
    profile.FileTimeOrder = order;
    // Drain has taken the items out of their categories, so they are put back for each order. The
    // items themselves stay in the queue's list.
    queue().ClearHelpContainer();
    for (auto& n : queue().Items) queue().AddToHelperContainer(n.get());
    queue().Sort();
    return Drain(0);
  };

  // The priority order alone ties within an extension.
  std::vector<std::string> by_priority = sorted(ftoDisabled);
  // Both .txt items come before both .doc items, so without a time order the priority runs across
  // uploads and downloads.
  ASSERT_EQ(by_priority.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(ExtractFileExt(by_priority[i]), i < 2 ? ".txt" : ".doc") << i;
  // With a time order uploads stay ahead of downloads, and the time decides within each group.
  EXPECT_EQ(sorted(ftoNew2Old),
            (std::vector<std::string>{"new.txt", "old.doc", "dl-new.txt", "dl-old.doc"}));
  // old.doc has priority 3 and new.txt has 2, yet the older file comes first: the time outranks
  // the priority.
  EXPECT_EQ(sorted(ftoOld2New),
            (std::vector<std::string>{"old.doc", "new.txt", "dl-old.doc", "dl-new.txt"}));
}

TEST_F(FileQueueTest, KeyIndexFindsItemsAndItsFilesGoWithTheQueue) {
  TProfileNotify* local = Add("a.txt", AC_NONE);
  auto remote_only = std::make_unique<TProfileNotifyRealtime>(&queue());
  remote_only->SetLocalPath("/l/b.txt");
  remote_only->SetRemotePath("/r/b.txt");
  // AddRemote needs the key index, which does not exist until AddLocalToHashtable has run.
  EXPECT_THROW(queue().AddRemote(std::move(remote_only)), EAssertionFailed);

  queue().AddLocalToHashtable();
  const std::string file = queue().HashFile();
  EXPECT_EQ(ExtractFilePath(file), tracking.path());
  EXPECT_TRUE(StartsText("0042.queue.", ExtractFileName(file)));
  auto b = std::make_unique<TProfileNotifyRealtime>(&queue());
  b->SetLocalPath("/l/b.txt");
  b->SetRemotePath("/r/b.txt");
  // Items added from now on enter the index at once, without a second call to build it.
  TProfileNotify* added = queue().AddRemote(std::move(b));

  EXPECT_EQ(queue().FindItem(local), local);
  // The key is the local path, the separator <> and the remote path, in that order.
  EXPECT_EQ(queue().FindItem("/l/b.txt<>/r/b.txt"), added);
  // A name that differs only in case is another file.
  EXPECT_EQ(queue().FindItem("/l/B.txt<>/r/B.txt"), nullptr);
  auto upper = std::make_unique<TProfileNotifyRealtime>(&queue());
  upper->SetLocalPath("/l/B.txt");
  upper->SetRemotePath("/r/B.txt");
  TProfileNotify* added_upper = queue().AddRemote(std::move(upper));
  EXPECT_EQ(queue().FindItem("/l/B.txt<>/r/B.txt"), added_upper);
  // Adding the upper-case twin must not replace the entry of the first file.
  EXPECT_EQ(queue().FindItem("/l/b.txt<>/r/b.txt"), added);
  EXPECT_EQ(queue().FindItem(std::string("/l/c.txt<>/r/c.txt")), nullptr);
  ASSERT_TRUE(FileExists(file));

  // A new run starts from an empty index.
  queue().Clear();
  EXPECT_TRUE(queue().Items.empty());
  EXPECT_EQ(queue().FindItem("/l/b.txt<>/r/b.txt"), nullptr);
  Add("c.txt", AC_NONE);
  queue().AddLocalToHashtable();
  ASSERT_TRUE(FileExists(queue().HashFile()));
  // Destroying the queue removes the index files, and the pattern below would also find one left
  // over from before Clear.
  queue_.reset();
  EXPECT_TRUE(FindFiles(tracking.path(), "0042.queue.*").empty());
}

// Asking a running profile to stop makes a run object of its own; its
// queue must not take the running runner's files with it.
TEST_F(FileQueueTest, QueueThatNeverIndexedLeavesAnotherRunsFilesAlone) {
  Add("a.txt", AC_NONE);
  queue().AddLocalToHashtable();
  const std::string running = queue().HashFile();
  ASSERT_TRUE(FileExists(running));
  // The second queue has the same profile ID and folder but built no index. Deleting by name
  // pattern in its destructor would remove the file of the first queue.
  std::make_unique<TFileQueue>(host).reset();
  EXPECT_TRUE(FileExists(running));
}

TEST_F(FileQueueTest, StartWithNothingToDoEndsTheSyncAtOnce) {
  Add("nothing.txt", AC_NONE);
  // An item without an action gets no category, so there is no work although the queue is not
  // empty.
  queue().AddToHelperContainer(queue().Items[0].get());
  queue().Start();
  // The states are read without waiting, because Start has gone through all of them by the time it
  // returns.
  EXPECT_EQ(host.states, (std::vector<TProfileState>{psBeginSync, psEndSync, psStopped}));
  EXPECT_TRUE(queue().Workers().empty());
}

// A server that takes one connection at a time: the workers it refuses
// hand their items to the one it took.
class HandBackTest : public test::QueueFixture {};

TEST_F(HandBackTest, RefusedWorkersLeaveTheirItemsToTheConnectedOne) {
  // Set before the workers start, so that one of the three connects and the others are turned
  // away.
  remote->LimitConnections(1);
  // Transfers that take a while, so the later workers try to connect
  // before the first one has emptied the queue.
  remote->SetTransferDelayMs(50);
  ForceDirectories(LocalFile("dir"));
  std::vector<TProfileNotify*> items{Item("dir", AC_ADD_REMOTE, true)};
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    // Each file holds its own name, so the check after the run would notice contents that ended up
    // under the wrong file.
    test::WriteAll(LocalFile(f), f);
    items.push_back(Item(f, AC_ADD_REMOTE));
  }
  RunQueue(3);
  EXPECT_EQ(queue().Workers().size(), 3u);
  for (TProfileNotify* n : items) {
    EXPECT_EQ(n->GetErrorCode(), 0) << n->GetLocalPath() << ": " << n->ErrorMessage();
    EXPECT_TRUE(n->Completed()) << n->GetLocalPath();
  }
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"})
    EXPECT_EQ(remote->Read(RemoteFile(f)), f);
  // One folder and four files. A refused connection must count neither as a failure nor as a
  // second addition.
  EXPECT_EQ(run->Added, 5);
  EXPECT_EQ(run->Failed, 0);
  // The limit was in force: the later workers were refused.
  EXPECT_GT(remote->FailedCalls(test::TRemoteOp::Connect), 0);
  // The results alone could come from one worker doing everything. The debug text shows that an
  // item was handed back.
  EXPECT_NE(DecodeTextFile(test::ReadAll(TDebug::GetInstance()->DebugFile())).find("hands back"),
            std::string::npos);
}

}  // namespace
}  // namespace tw
