/*
 * Checks single queue items: their stored values, change detection, progress and the texts shown
 * for them. Each item is tied to a TFakeQueue, which supplies what the item asks its owner for,
 * such as the profile, the first-run flag and whether the item failed. A test therefore sets
 * values on the item, changes the queue around it and reads the result back from the item. The
 * typed tests run once for each of the two storage classes, while the text tests use the realtime
 * class alone. The last test looks directly into the database behind the normal class.
 */
#include "engine/profile_notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/debug.h"
#include "core/path_utils.h"
#include "core/profile_folders.h"
#include "core/res.h"
#include "engine/assertion_error.h"
#include "engine/fake_queue.h"
#include "engine/file_info_db.h"
#include "platform/locale_text.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::TFakeQueue;

// Gives a test its own config directory and drops the global instances afterwards, so that nothing
// loaded in one test reaches the next.
class ConfigScope {
 public:
  // The body runs before dir_ is destroyed, so both instances go away while their directory still
  // exists.
  ~ConfigScope() {
    TDebug::DeleteInstance();
    TConfig::DeleteInstance();
  }

 private:
  test::ScopedConfigDir dir_;
};

// Every behaviour of the base class must hold whichever storage is behind
// the accessors.
template <class T>
class ProfileNotifyTest : public ::testing::Test {
 protected:
  std::unique_ptr<T> Make(const std::string& local = "/data/a.txt",
                          const std::string& remote = "/backup/a.txt") {
    // The item keeps a pointer to the fixture's queue, so it must not outlive the test body that
    // holds it.
    auto n = std::make_unique<T>(&queue);
    n->SetLocalPath(local);
    n->SetRemotePath(remote);
    return n;
  }
  ConfigScope config;
  TFakeQueue queue;
};

using Variants = ::testing::Types<TProfileNotifyRealtime, TProfileNotifyNormal>;
// The fixture is a template, so its members depend on the type parameter and the tests have to
// reach them through this->.
TYPED_TEST_SUITE(ProfileNotifyTest, Variants);

TYPED_TEST(ProfileNotifyTest, NewItemIsUnknownAndNotCompleted) {
  auto n = this->Make();
  EXPECT_FALSE(n->LocalExists());
  EXPECT_FALSE(n->RemoteExists());
  EXPECT_TRUE(n->UnknownState());
  // A fresh item already counts as being in an error state although its message is empty, so
  // ErrorState() does not imply that there is a text to show.
  EXPECT_TRUE(n->ErrorState());
  EXPECT_EQ(n->Percent(), 0);
  EXPECT_FALSE(n->Completed());
  EXPECT_EQ(n->GetPriority(), 9998);
  EXPECT_EQ(n->GetFinishedTime(), -1.0);
  EXPECT_TRUE(n->IsFile());
  EXPECT_EQ(n->ErrorMessage(), "");
}

// Some values live outside the item until first changed; a value must read
// back whatever was set, a reset to the default included, without touching
// the others.
TYPED_TEST(ProfileNotifyTest, EveryValueReadsBackWhatWasSetLast) {
  auto n = this->Make();
  // The expected start values come from the same defaults the entry type declares, so changing a
  // default needs no change here.
  constexpr TFileInfoEntry kNew = TFileInfoEntry::Defaults();
  int i = 0;
#define TW_EXPECT_NEW(T, N) EXPECT_EQ(n->Get##N(), kNew.N) << #N;
// The counter gives each field its own offset, the first its default plus 1, the second plus 2 and
// so on. A setter that writes to its neighbour then shows up as a wrong number.
#define TW_SET_OTHER(T, N) n->Set##N(static_cast<T>(kNew.N + (++i)));
// The cast matches the one used for setting, so a narrow or unsigned field is compared after the
// same conversion.
#define TW_EXPECT_OTHER(T, N) EXPECT_EQ(n->Get##N(), static_cast<T>(kNew.N + (++i))) << #N;
#define TW_RESET(T, N) n->Set##N(kNew.N);
  TW_NOTIFY_FIELDS(TW_EXPECT_NEW)
  TW_NOTIFY_FIELDS(TW_SET_OTHER)
  i = 0;
  // The counter was put back to 0, so the fields get the same offsets as when they were set. This
  // works only while both passes walk the one field list in the same order.
  TW_NOTIFY_FIELDS(TW_EXPECT_OTHER)
  TW_NOTIFY_FIELDS(TW_RESET)
  TW_NOTIFY_FIELDS(TW_EXPECT_NEW)
#undef TW_EXPECT_NEW
#undef TW_SET_OTHER
#undef TW_EXPECT_OTHER
#undef TW_RESET
  EXPECT_EQ(n->GetLocalPath(), "/data/a.txt");
  // Setting and resetting the whole field list must leave both paths alone.
  EXPECT_EQ(n->GetRemotePath(), "/backup/a.txt");
}

// The side being written decides what is measured. Downloads compare the bytes copied with the
// remote size, so 100 of 200 is 50, and uploads use the local size. With a size of 0 nothing can
// be divided: the folder download is done once the local time is no longer -1. A deletion stays at
// 0 with 5 of 5 bytes copied while the file is still there, and a rename or a skip shows no
// progress.
TYPED_TEST(ProfileNotifyTest, PercentFollowsTheAction) {
  struct Case {
    const char* name;
    uint32_t action;
    int64_t copied, local_size, remote_size;
    TDateTime local_mod, remote_mod;
    int32_t percent;
  } cases[] = {
      {"local deleted", AC_DELETE_LOCAL, -1, 5, 5, -1.0, 1.0, 100},
      {"local still there", AC_DELETE_LOCAL, 5, 5, 5, 1.0, 1.0, 0},
      {"remote deleted", AC_DELETE_REMOTE, -1, 5, 5, 1.0, -1.0, 100},
      {"not started", AC_ADD_LOCAL, -1, 0, 200, -1.0, 1.0, 0},
      {"half downloaded", AC_UPDATE_LOCAL, 100, 0, 200, 1.0, 1.0, 50},
      {"large download", AC_UPDATE_LOCAL, 4000000000000, 0, 8000000000000, 1.0, 1.0, 50},
      {"folder downloaded", AC_ADD_LOCAL, 0, 0, 0, 0.0, 0.0, 100},
      {"folder not made", AC_ADD_LOCAL, 0, 0, 0, -1.0, 0.0, 0},
      {"uploaded", AC_ADD_REMOTE, 10, 10, 0, 1.0, -1.0, 100},
      {"empty file uploaded", AC_UPDATE_REMOTE, 0, 0, 0, 1.0, 1.0, 100},
      {"marked unchanged", AC_MARK_UNCHANGED, 10, 10, 10, 1.0, 1.0, 100},
      {"renamed", AC_RENAME_REMOTE, 3, 10, 10, 1.0, 1.0, 0},
      {"skipped", AC_SKIP, 10, 10, 10, 1.0, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = this->Make();
    n->SetAction(c.action);
    n->SetBytesCopied(c.copied);
    n->SetLocalSize(c.local_size);
    n->SetRemoteSize(c.remote_size);
    n->SetLocalModified(c.local_mod);
    n->SetRemoteModified(c.remote_mod);
    EXPECT_EQ(n->Percent(), c.percent);
    // Completion needs 100 % and no failure, so the same item must stop being completed as soon as
    // the queue lists it as failed.
    EXPECT_EQ(n->Completed(), c.percent == 100);
    this->queue.failed[n.get()] = 1;
    EXPECT_FALSE(n->Completed());
    // The map is keyed by address. The next case may get its item at the same address, and a
    // leftover entry would make that item look failed.
    this->queue.failed.erase(n.get());
  }
}

TYPED_TEST(ProfileNotifyTest, KeyAndNames) {
  // Keys keep the case of both paths: "A.TXT" and "a.txt" are two files.
  auto n = this->Make("/Data/\xC3\x84/A.TXT/", "/Backup/A.TXT/");
  // The trailing slash is dropped from each path before they are joined, so a folder has one key
  // whether or not its path ends in a slash.
  EXPECT_EQ(n->Key(), "/Data/\xC3\x84/A.TXT<>/Backup/A.TXT");
  n->SetRemotePath("/");
  // The root keeps its slash, since removing it would leave an empty path.
  EXPECT_EQ(n->Key(), "/Data/\xC3\x84/A.TXT<>/");

  n = this->Make("/data/sub/a.txt", "/backup/sub/a.txt");
  EXPECT_EQ(n->LocalName(), "a.txt");
  EXPECT_EQ(n->RemoteName(), "a.txt");
  // Only the last part of the path is replaced; the folder before it stays.
  n->SetLocalName("b.txt");
  EXPECT_EQ(n->GetLocalPath(), "/data/sub/b.txt");
  n->SetRemoteName("");
  // An empty name is ignored, otherwise the item would end up pointing at its folder.
  EXPECT_EQ(n->GetRemotePath(), "/backup/sub/a.txt");
  n->SetRemoteName("c.txt");
  EXPECT_EQ(n->GetRemotePath(), "/backup/sub/c.txt");
  n->SetRemotePathFTP("/ignored");
  // Here the FTP path simply follows the remote path, and setting it has no effect.
  EXPECT_EQ(n->GetRemotePathFTP(), "/backup/sub/c.txt");
  EXPECT_EQ(n->LocalPathTemp(), "/data/sub/b.txt.tidewell_buffer");
  EXPECT_FALSE(n->IsTempFile());
  n->SetLocalName("x.TIDEWELL_BUFFER");
  // The suffix is recognised in any case, although keys are case-sensitive.
  EXPECT_TRUE(n->IsTempFile());

  auto bare = this->Make("a.txt", "a.txt");
  // A path without a folder part gives the new name nothing to be attached to, so this is refused
  // with an assertion.
  EXPECT_THROW(bare->SetLocalName("b.txt"), EAssertionFailed);
}

// The one set of values gives a different answer under each rule. By time only the server changed,
// 45001.0 against 45000.0. By size only the local side did, 10 against 11. By checksum the server
// changed, 2 against 3, and because checksums have no order, the differing 1 and 2 make both sides
// count as newer.
TYPED_TEST(ProfileNotifyTest, ComparisonsFollowTheRule) {
  auto n = this->Make();
  n->SetLocalModified(45000.5);
  n->SetLastLocalModified(45000.5);
  n->SetRemoteModified(45001.0);
  n->SetLastRemoteModified(45000.0);
  n->SetLocalSize(10);
  n->SetLastLocalSize(11);
  n->SetRemoteSize(10);
  n->SetLastRemoteSize(10);
  n->SetLocalCRC(1);
  n->SetLastLocalCRC(1);
  n->SetRemoteCRC(2);
  n->SetLastRemoteCRC(3);
  struct Case {
    TComparisonRule rule;
    bool local_changed, remote_changed, local_newer, remote_newer, possible_same;
  } cases[] = {
      {crFileTime, false, true, false, true, true},
      {crFileSize, true, false, false, false, true},
      {crFileCRC, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The rule is read from the profile at each call, so the same item can be asked again without
    // being rebuilt.
    this->queue.profile.ComparisonRule = c.rule;
    EXPECT_EQ(n->LocalChanged(), c.local_changed);
    EXPECT_EQ(n->RemoteChanged(), c.remote_changed);
    EXPECT_EQ(n->IsConflict(), c.local_changed && c.remote_changed);
    EXPECT_EQ(n->LocalNewer(), c.local_newer);
    EXPECT_EQ(n->RemoteNewer(), c.remote_newer);
    EXPECT_EQ(n->PossibleSame(), c.possible_same);
  }
  // Times are compared through their 15-digit text: a difference below that
  // precision is no change.
  this->queue.profile.ComparisonRule = crFileTime;
  n->SetLastLocalModified(45000.5 + 1e-12);
  EXPECT_FALSE(n->LocalChanged());
  // With five digits before the point, 15 digits leave ten decimals, so a difference in the ninth
  // still shows.
  n->SetLastLocalModified(45000.5 + 1e-9);
  EXPECT_TRUE(n->LocalChanged());
  // A rule value outside the known ones must raise an assertion instead of quietly falling back to
  // some other comparison.
  this->queue.profile.ComparisonRule = static_cast<TComparisonRule>(7);
  EXPECT_THROW(n->RemoteNewer(), EAssertionFailed);
  EXPECT_THROW(n->PossibleSame(), EAssertionFailed);
}

// The current server time is never set here. In fast mode the time recorded by the last run stands
// in for it, so the file counts as present without a listing.
TYPED_TEST(ProfileNotifyTest, FastModeTakesTheSnapshotForTheServer) {
  auto n = this->Make();
  n->SetLastRemoteModified(45000.0);
  EXPECT_FALSE(n->RemoteExists());
  this->queue.profile.SyncMethod.FastSync = true;
  EXPECT_TRUE(n->RemoteExists());
}

// Under the time rule equal sizes are enough, even with checksums 1 and 2, while the checksum rule
// accepts sizes 5 and 6. Fast mode accepts the item without a match, except on a first run. Only
// updates qualify: an upload of a new file is turned down although its size and checksum agree.
TYPED_TEST(ProfileNotifyTest, TryMarkAsUnchanged) {
  struct Case {
    const char* name;
    TComparisonRule rule;
    bool fast, first_run;
    int64_t local_size, remote_size, local_crc, remote_crc;
    uint32_t action;
    bool result;
  } cases[] = {
      {"same size", crFileTime, false, false, 5, 5, 1, 2, AC_UPDATE_REMOTE, true},
      {"other size", crFileTime, false, false, 5, 6, 1, 1, AC_UPDATE_LOCAL, false},
      {"same checksum", crFileCRC, false, false, 5, 6, 3, 3, AC_UPDATE_LOCAL, true},
      {"fast mode", crFileSize, true, false, 5, 6, 1, 2, AC_UPDATE_REMOTE, true},
      {"fast mode, first run", crFileSize, true, true, 5, 6, 1, 2, AC_UPDATE_REMOTE, false},
      {"nothing to update", crFileTime, false, false, 5, 5, 1, 1, AC_ADD_REMOTE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->queue.profile.ComparisonRule = c.rule;
    this->queue.profile.SyncMethod.FastSync = c.fast;
    this->queue.first_run = c.first_run;
    auto n = this->Make();
    n->SetLocalSize(c.local_size);
    n->SetRemoteSize(c.remote_size);
    n->SetLocalCRC(c.local_crc);
    n->SetRemoteCRC(c.remote_crc);
    n->SetAction(c.action | AC_CONFLICT);
    // With false the call only answers and must leave the action as it was, so it has to come
    // before the call with true. That one replaces the whole action, conflict flag included.
    EXPECT_EQ(n->TryMarkAsUnchanged(false), c.result);
    EXPECT_EQ(n->GetAction(), c.action | AC_CONFLICT);
    EXPECT_EQ(n->TryMarkAsUnchanged(true), c.result);
    EXPECT_EQ(n->GetAction(), c.result ? AC_MARK_UNCHANGED : c.action | AC_CONFLICT);
  }
}

TYPED_TEST(ProfileNotifyTest, ValidChildCountReachesEveryAncestor) {
  auto root = this->Make("/data", "/backup");
  root->SetIsDirectory(true);
  auto folder = this->Make("/data/sub", "/backup/sub");
  // The links are plain pointers. Each parent is declared before its child, so it is destroyed
  // after it.
  folder->Parent = root.get();
  auto file = this->Make("/data/sub/a", "/backup/sub/a");
  file->Parent = folder.get();
  EXPECT_TRUE(root->IsRootDirectory());
  EXPECT_FALSE(folder->IsRootDirectory());
  file->SetAction(AC_SKIP);
  file->UpdateParentValidCount(1);
  // A skipped item is no work to do, so it must not be counted anywhere up the chain.
  EXPECT_TRUE(this->queue.valid.empty());
  file->SetAction(AC_UPDATE_REMOTE);
  file->UpdateParentValidCount(-1);
  EXPECT_EQ(this->queue.valid[file.get()], 1);
  EXPECT_EQ(this->queue.valid[folder.get()], 1);
  // The count climbs the Parent links to the top, so a folder can tell that there is work below it
  // without a search of its children.
  EXPECT_EQ(this->queue.valid[root.get()], 1);
}

class ProfileNotifyTexts : public ::testing::Test {
 protected:
  // The apostrophe in both names is there for the log line tests, where quotes inside a name have
  // to be doubled.
  std::unique_ptr<TProfileNotifyRealtime> Make(uint32_t action) {
    auto n = std::make_unique<TProfileNotifyRealtime>(&queue);
    n->SetLocalPath("/data/it's.txt");
    n->SetRemotePath("/backup/it's.txt");
    n->SetAction(action);
    return n;
  }
  ConfigScope config;
  TFakeQueue queue;
  // Declared after config, so the texts are looked up with the test's own directory already in
  // place.
  std::string File = ResText("File");
  std::string Folder = ResText("Folder");
};

// The action is a set of flags, and the order in which they are checked matters. A mark as
// unchanged hides the update flag beside it, and a conflict shows its CA_ choice before any AC_
// action. A conflict with neither leaves just the word for file or folder.
TEST_F(ProfileNotifyTexts, ActionDescAndColor) {
  struct Case {
    uint32_t action;
    bool folder;
    std::string desc;
    uint32_t color;
  } cases[] = {
      {AC_NONE, false, ResText("AC_NONE"), 0x000080},
      {AC_MARK_UNCHANGED | AC_UPDATE_LOCAL, false, ResText("AC_MARK_UNCHANGED"), 0x008000},
      {AC_CONFLICT | CA_SKIP, false, ResText("CA_SKIP"), 0x808080},
      {AC_CONFLICT | CA_UPLOAD | AC_UPDATE_REMOTE, false, ResText("CA_UPLOAD"), 0x008000},
      {AC_CONFLICT | AC_UPDATE_LOCAL, false, ResText("AC_UPDATE_LOCAL") + " " + File, 0x008000},
      {AC_SKIP, false, ResText("AC_SKIP"), 0x808080},
      {AC_ADD_LOCAL, true, ResText("AC_ADD_LOCAL") + " " + Folder, 0xFF0000},
      {AC_DELETE_REMOTE, false, ResText("AC_DELETE_REMOTE") + " " + File, 0x0000FF},
      {AC_CONFLICT, true, Folder, 0x000080},
  };
  // If this text were missing, the expected strings would lose their last word just as the real
  // ones do, and the comparison would prove little.
  ASSERT_FALSE(File.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto n = Make(c.action);
    n->SetIsDirectory(c.folder);
    EXPECT_EQ(n->ActionDesc(), c.desc);
    EXPECT_EQ(n->Color(), c.color);
  }
  auto n = Make(AC_SKIP);
  n->SetErrorMessage("why");
  // The quote in the name stays single here, unlike in the realtime log lines.
  EXPECT_EQ(n->ActionSummary(), ResText("AC_SKIP") +
                                    " - why\r\n\r\nLocal Path\r\n/data/it's.txt\r\n\r\n"
                                    "Remote Path\r\n/backup/it's.txt");
}

// The path shown is on the side the action writes to: the server for a chosen upload, the local
// disk for a download or a local deletion. A skipped item writes to neither, so the sync method
// decides, and two-way sync shows the local path.
TEST_F(ProfileNotifyTexts, FullPathAndRelativeLocalPath) {
  EXPECT_EQ(Make(AC_CONFLICT | CA_UPLOAD)->FullPath(), "/backup/it's.txt");
  EXPECT_EQ(Make(AC_CONFLICT | CA_DOWNLOAD)->FullPath(), "/data/it's.txt");
  EXPECT_EQ(Make(AC_DELETE_LOCAL)->FullPath(), "/data/it's.txt");
  EXPECT_EQ(Make(AC_SKIP)->FullPath(), "/backup/it's.txt");
  queue.profile.SyncMethod.Value = smvBiSync;
  EXPECT_EQ(Make(AC_SKIP)->FullPath(), "/data/it's.txt");

  auto n = Make(AC_SKIP);
  n->SetLocalPath("/data/a/b.txt");
  EXPECT_EQ(n->RelativeLocalPath(), "b.txt");
  queue.profile.Folders->Add("/other/", "/x");
  queue.profile.Folders->Add("/data/", "/backup");
  // Before the folders were added, only the file name came back. Now the first pair does not match
  // and the second does, and the slash after the folder is kept.
  EXPECT_EQ(n->RelativeLocalPath(), "/a/b.txt");
}

TEST_F(ProfileNotifyTexts, DescriptionFillsTheLogFormat) {
  const std::string format = "%TIME% [%ACTION%] [%RESULT%]%TAB%%DIR%%FILENAME%";
  auto n = Make(AC_ADD_REMOTE);
  n->SetFinishedTime(45000.5);
  EXPECT_EQ(n->GetDescription(format), DateTimeToStr(UTCToLocal(45000.5)) + " [" + n->ActionDesc() +
                                           "] [OK]\t/backup/it's.txt");
  queue.failed[n.get()] = 1;
  // The message holds a placeholder of its own, which must come out unchanged: text that was
  // filled in is not searched for placeholders again.
  n->SetErrorMessage("550 %FILENAME% denied");
  n->SetBlockCopied(1024);
  n->SetLocalSize(2048);
  EXPECT_EQ(n->GetDescription("%RESULT%|%FILENAME%"),
            "Failed - 550 %FILENAME% denied|it's.txt (Block level transfer copied " +
                FormatSize(1024) + " of " + FormatSize(2048) + ")");
  // An item that never recorded its end takes the time it is logged.
  n->SetFinishedTime(0);
  // The text is ignored, as the call is made for its side effect of filling in the missing end
  // time. The check below only needs to tell a present-day date from 0.
  n->GetDescription(format);
  EXPECT_GT(n->GetFinishedTime(), 40000.0);
}

TEST_F(ProfileNotifyTexts, RealtimeLogLines) {
  auto n = Make(AC_ADD_REMOTE);
  EXPECT_EQ(n->GetRealtimeDesc(), "[" + ResText("AC_ADD_REMOTE") + " " + File +
                                      "] '/data/it''s.txt' -> '/backup/it''s.txt'\t[Docs]");
  n->SetAction(AC_DELETE_REMOTE);
  n->SetErrorCode(550);
  n->SetErrorMessage("gone");
  // A failed item shows its message in brackets, and a deletion names one path where a copy names
  // source and target.
  EXPECT_EQ(n->GetRealtimeDesc(),
            "[" + ResText("AC_DELETE_REMOTE") + " " + File + "] [gone] '/backup/it''s.txt'");
  n->SetAction(AC_RENAME_REMOTE);
  n->SetFileNameOld("old.txt");
  // The old name is stored without a folder, so the folder is taken from the new remote path. The
  // text comes from the key RENAME_REMOTE, without the AC_ prefix.
  EXPECT_EQ(n->GetRealtimeDesc(), "[" + ResText("RENAME_REMOTE") + " " + File +
                                      "] '/backup/old.txt' -> '/backup/it''s.txt'\t[Docs]");

  n->SetAction(AC_ADD_REMOTE);
  n->SetLocalSize(200);
  n->SetBytesCopied(0);
  EXPECT_EQ(n->GetRealtimeProgress(), ResText("Uploading") + " 'it''s.txt'");
  n->SetBytesCopied(100);
  EXPECT_EQ(n->GetRealtimeProgress(), "(50%) " + ResText("Uploading") + " 'it''s.txt'");
  n->SetBytesCopied(200);
  // No percentage is shown at 0 bytes, 100 of 200 gives 50 %, and a finished transfer gives an
  // empty line.
  EXPECT_EQ(n->GetRealtimeProgress(), "");

  n->SetTransferRate(512);
  EXPECT_EQ(n->TransferRateText(), "");
  n->SetTransferRate(1536);
  // Units step by 1024, so 1536 bytes are 1.5 KB, and a rate as low as 512 gives no text at all.
  EXPECT_EQ(n->TransferRateText(), FormatNumber(1.5, 1, false) + " KB/s");
  n->SetTransferRate(3 * 1048576.0);
  EXPECT_EQ(n->TransferRateText(), FormatNumber(3.0, 1, false) + " MB/s");
}

TEST(ProfileNotifyNormal, ValuesLiveInTheOverflowDatabase) {
  TFakeQueue queue;
  TFileInfoDB& db = TFileInfoDB::Instance();
  // Clears what earlier tests may have left in the shared database.
  db.Reset();
  int32_t index;
  {
    TProfileNotifyNormal n(&queue);
    // Copied out because the item is gone when its slot is checked after the block.
    index = n.DBIndex;
    n.SetLocalSize(77);
    // Read by the field's offset, past the item's own getter, which proves that the value really
    // is in the database.
    EXPECT_EQ(db.GetValue<int64_t>(index, offsetof(TFileInfoEntry, LocalSize)), 77);
  }
  // Destroying the item must release its slot, or the database would keep an entry for each item
  // that ever existed.
  EXPECT_FALSE(db.IsBuffered(index));
}

}  // namespace
}  // namespace tw
