/*
 * Drives the log of one sync run and checks what it leaves behind. A typical test queues finished
 * items on the run, calls BeginAdd, passes items to Add and messages to AddError, then calls
 * EndAdd, which turns a temporary log into the final one, stores the footer in the profile's ini
 * file and may write a mail body. The results are read back from those files and compared with
 * expected lines. Formatting functions are also tested directly, through tables of cases. Fixtures
 * hold the profile, run and queue that a test's steps share.
 */
#include "engine/sync_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/debug.h"
#include "core/ini_file.h"
#include "core/log_file.h"
#include "core/notifier.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "core/res.h"
#include "core/version.h"
#include "engine/assertion_error.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "platform/datetime.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Noon, as the fraction counts parts of a day; it lies between the run's StartTime (.25) and
// EndTime (.875).
constexpr TDateTime kFinished = 46000.5;  // UTC

// Expected times pass through the same local conversion as the log's own, so the comparisons hold
// in whatever time zone the tests run.
std::string TimeText(TDateTime utc) {
  return DateTimeToStr(UTCToLocal(utc));
}

// A text file written for people: UTF-16 LE with BOM and CR LF line ends.
// Returns its lines; a final CR LF does not start another line.
TStringList ReadPeopleFile(const std::string& path) {
  const std::string bytes = test::ReadAll(path);
  EXPECT_GE(bytes.size(), 2u) << path;
  // EXPECT_GE records the failure but does not stop, so this return keeps the substr calls below
  // away from a file too short for its mark.
  if (bytes.size() < 2) return {};
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << path;
  const std::string text = DecodeTextFile(bytes);
  TStringList lines;
  size_t start = 0;
  // With "a\r\nb\r\n" start moves 0, 3, 6; 6 is the size, so the loop ends with two lines. An
  // unterminated tail is reported and still returned, which lets the caller's comparison show it.
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "line without CR LF in " << path;
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Splitting looks for the pair CR LF, so a lone LF would stay hidden inside a line without this
  // check.
  for (const std::string& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << "bare LF";
  return lines;
}

// Holds a saved profile "Docs" with ID 0007 and a manual run on it. No server takes part: items
// are made by hand with their results already filled in, and the log is fed directly.
class SyncLogTest : public ::testing::Test {
 protected:
  SyncLogTest() {
    profile.ID = "0007";
    profile.Name = "Docs";
    profile.LastSyncTime = 46000.75;
    EXPECT_TRUE(profile.Save());
    // Built in the body and not as an initializer, because the profile must be filled in and saved
    // before the run receives it.
    run = std::make_unique<TProfileRun>(profile, track.path());
    run->RunningType = rtRun;
    run->StartTime = 46000.25;
    run->EndTime = 46000.875;
  }
  ~SyncLogTest() override {
    // The run goes before the debug and config singletons, while they still exist. Deleting those
    // two keeps settings made by one test from reaching the next.
    run.reset();
    TDebug::DeleteInstance();
    TConfig::DeleteInstance();
  }

  // Queues an item that looks completely transferred: 10 of 10 bytes copied, no error set,
  // finished at kFinished. Tests then change the one property they care about. The queue owns the
  // item, and the returned pointer is valid as long as the queue keeps it.
  TProfileNotifyRealtime* Item(const std::string& name, uint32_t action, bool folder = false) {
    auto item = std::make_unique<TProfileNotifyRealtime>(&run->FileQueue());
    item->SetLocalPath("/home/u/docs/" + name);
    item->SetRemotePath("/srv/docs/" + name);
    item->SetAction(action);
    item->SetIsDirectory(folder);
    item->SetLocalSize(10);
    item->SetRemoteSize(10);
    item->SetLocalModified(folder ? 0 : 45000);
    item->SetRemoteModified(folder ? 0 : 45000);
    item->SetBytesCopied(10);
    item->SetFinishedTime(kFinished);
    // Taken before the move, which leaves the unique_ptr empty.
    TProfileNotifyRealtime* raw = item.get();
    run->FileQueue().Items.push_back(std::move(item));
    return raw;
  }
  TSyncLog& log() { return run->Log(); }
  TLogFile& settings() { return *profile.LogFile; }
  std::string LogPath() { return config.path() + "log/Docs.log"; }
  // The line the default entry format gives for a file: local time, action with the word for
  // "file", result, a tab, then the path. Actions shown without that word, such as AC_SKIP, need
  // their line spelled out by the test.
  std::string Entry(const std::string& action_key, const std::string& result,
                    const std::string& path) {
    return TimeText(kFinished) + " [" + ResText(action_key) + " " + ResText("File") + "] [" +
           result + "]\t" + path;
  }
  // Checks the three lines that open a run and returns what follows, so that tests compare from
  // the first entry on.
  TStringList Header(const TStringList& lines) {
    // "", "PROFILE: Docs (<now>)", "".
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return {};
    EXPECT_EQ(lines[0], "");
    // Compared by prefix because the rest of the line holds the current time.
    EXPECT_TRUE(lines[1].rfind("PROFILE: Docs (", 0) == 0) << lines[1];
    EXPECT_EQ(lines[2], "");
    return TStringList(lines.begin() + 3, lines.end());
  }
  // Gives the item an error and registers it as failed with the queue. The 3 is a count for this
  // one item: the run's Failed still comes out as 1 in the run text test.
  void Fail(TProfileNotify* item, const std::string& message) {
    item->SetErrorCode(550);
    item->SetErrorMessage(message);
    run->FileQueue().SetFailedCount(item, 3);
  }

  // Declared before the profile and the run, so both directories are destroyed after the objects
  // that use their paths.
  test::ScopedConfigDir config;
  test::TempDir track;
  TProfile profile;
  std::unique_ptr<TProfileRun> run;
};

TEST_F(SyncLogTest, ActionTextFollowsTheFlagsInOrder) {
  struct Case {
    uint32_t action;
    bool folder;
    std::string expected;
  };
  const std::string file = ResText("File");
  const std::string folder = ResText("Folder");
  // Several rows carry more than one flag to show which one wins. AC_MARK_UNCHANGED beats a
  // direction, a resolved conflict shows the chosen CA_ action, and a remote rename reads as
  // skipped. The word for file or folder follows the directions only, and AC_ADD_LOCAL comes
  // before AC_DELETE_REMOTE.
  const Case cases[] = {
      {AC_NONE, false, ResText("AC_NONE")},
      {AC_MARK_UNCHANGED | AC_UPDATE_LOCAL, false, ResText("AC_MARK_UNCHANGED")},
      {AC_CONFLICT | CA_SKIP | AC_UPDATE_REMOTE, false, ResText("CA_SKIP")},
      {AC_CONFLICT | CA_UPLOAD | AC_UPDATE_REMOTE, false, ResText("CA_UPLOAD")},
      {AC_CONFLICT | CA_DOWNLOAD | AC_UPDATE_LOCAL, false, ResText("CA_DOWNLOAD")},
      // An unresolved conflict shows its direction.
      {AC_CONFLICT | AC_UPDATE_LOCAL, false, ResText("AC_UPDATE_LOCAL") + " " + file},
      {AC_SKIP | AC_ADD_REMOTE, false, ResText("AC_SKIP")},
      {AC_RENAME_REMOTE | AC_ADD_REMOTE, false, ResText("AC_SKIP")},
      {AC_ADD_LOCAL, true, ResText("AC_ADD_LOCAL") + " " + folder},
      {AC_ADD_LOCAL | AC_DELETE_REMOTE, false, ResText("AC_ADD_LOCAL") + " " + file},
      {AC_UPDATE_REMOTE, false, ResText("AC_UPDATE_REMOTE") + " " + file},
      {AC_DELETE_REMOTE, true, ResText("AC_DELETE_REMOTE") + " " + folder},
  };
  for (const Case& c : cases) {
    TProfileNotifyRealtime* item = Item("a.txt", c.action, c.folder);
    EXPECT_EQ(LogActionText(*item), c.expected) << std::hex << c.action;
  }
  // An empty resource text would make both sides of the comparisons above equal without proving
  // anything.
  EXPECT_NE(ResText("AC_ADD_LOCAL"), "");
}

TEST_F(SyncLogTest, FullPathDependsOnDirectionThenMethod) {
  struct Case {
    uint32_t action;
    int32_t method;
    bool local;
  };
  // Actions that change the local side give the local path whatever the method, and a conflict
  // resolved as upload gives the remote one even for smvBiSync. The method matters for the others:
  // AC_DELETE_REMOTE gives the remote path under smvUpdateRemoteDelete but the local path under
  // smvBiSync, and AC_SKIP follows the side that the method updates.
  const Case cases[] = {
      {AC_CONFLICT | CA_UPLOAD | AC_UPDATE_REMOTE, smvBiSync, false},
      {AC_CONFLICT | CA_DOWNLOAD | AC_UPDATE_LOCAL, smvUpdateRemote, true},
      {AC_ADD_LOCAL, smvUpdateRemote, true},
      {AC_UPDATE_LOCAL, smvUpdateRemoteDelete, true},
      {AC_DELETE_LOCAL, smvUpdateRemote, true},
      {AC_ADD_REMOTE, smvUpdateRemote, false},
      {AC_DELETE_REMOTE, smvUpdateRemoteDelete, false},
      {AC_SKIP, smvUpdateLocal, true},
      {AC_SKIP, smvUpdateLocalDelete, true},
      {AC_DELETE_REMOTE, smvBiSync, true},
      {AC_CONFLICT | CA_SKIP | AC_UPDATE_REMOTE, smvUpdateRemote, false},
  };
  for (const Case& c : cases) {
    TProfileNotifyRealtime* item = Item("x.bin", c.action);
    EXPECT_EQ(LogFullPath(*item, c.method), c.local ? "/home/u/docs/x.bin" : "/srv/docs/x.bin")
        << std::hex << c.action << " method " << c.method;
  }
}

TEST_F(SyncLogTest, EntryTextUsesTheConfiguredFormat) {
  TProfileNotifyRealtime* ok = Item("sub/a.txt", AC_ADD_REMOTE);
  TProfileNotifyRealtime* bad = Item("b.txt", AC_UPDATE_REMOTE);
  Fail(bad, "disk full");
  // With 1024 of 2048 bytes copied the item counts as a block level transfer, and its note reads
  // 1.00 KB of 2.00 KB.
  TProfileNotifyRealtime* block = Item("c.bin", AC_UPDATE_REMOTE);
  block->SetLocalSize(2048);
  block->SetBlockCopied(1024);
  struct Case {
    TProfileNotify* item;
    std::string format;
    std::string expected;
  };
  // Placeholders are case sensitive, so %time% stays as typed, and a repeated one is replaced each
  // time. %DIR% keeps its final slash. The block transfer note is added after the formatted text,
  // even when the format is a bare "x".
  const Case cases[] = {
      {ok, TLogFile::kDefaultEntryFormat, Entry("AC_ADD_REMOTE", "OK", "/srv/docs/sub/a.txt")},
      {ok, "%FILENAME%|%DIR%|%TAB%|%time%", "a.txt|/srv/docs/sub/|\t|%time%"},
      {bad, "%RESULT% %RESULT%", "Failed - disk full Failed - disk full"},
      {ok, "no placeholders", "no placeholders"},
      {block, "x", "x (Block level transfer copied 1.00 KB of 2.00 KB)"},
  };
  for (const Case& c : cases) {
    settings().EntryFormat = c.format;
    EXPECT_EQ(log().EntryText(c.item), c.expected) << c.format;
  }
}

// Follows five kinds of input through one run. The uploaded file is written by Add, the skipped
// and the half copied ones leave no line, the failed one appears once at the end, and the error
// text comes after it between blank lines.
TEST_F(SyncLogTest, RunTextHasHeaderEntriesFailedErrorsAndFooter) {
  TProfileNotifyRealtime* up = Item("up.txt", AC_ADD_REMOTE);
  TProfileNotifyRealtime* skipped = Item("same.txt", AC_SKIP);
  TProfileNotifyRealtime* failed = Item("bad.txt", AC_UPDATE_REMOTE);
  TProfileNotifyRealtime* half = Item("half.txt", AC_ADD_REMOTE);
  // Five of ten bytes make the item incomplete, although it has no error.
  half->SetBytesCopied(5);
  Fail(failed, "refused");
  run->Added = 1;
  run->ScanedAdded = 2;

  log().BeginAdd();
  ASSERT_TRUE(log().IsOpen());
  // Read while the log is open; EndAdd has to remove this file once the final log is written.
  const std::string temp = settings().LastSyncLogFile;
  ASSERT_TRUE(FileExists(temp));
  log().Add(up);
  log().Add(skipped);  // skipped items wait for the end (and only when wanted)
  log().Add(failed);   // failed items are written once, at the end
  log().Add(half);     // not complete
  log().AddError("first problem");
  log().EndAdd();

  EXPECT_FALSE(log().IsOpen());
  EXPECT_FALSE(FileExists(temp));
  EXPECT_EQ(settings().CurrentLogPath, LogPath());
  EXPECT_EQ(run->Failed, 1);
  const TStringList footer = log().FooterLines();
  // Errors are indented by one space and stand between two empty lines, with the footer after the
  // second.
  TStringList expected = {Entry("AC_ADD_REMOTE", "OK", "/srv/docs/up.txt"),
                          Entry("AC_UPDATE_REMOTE", "Failed - refused", "/srv/docs/bad.txt"), "",
                          " first problem", ""};
  expected.insert(expected.end(), footer.begin(), footer.end());
  EXPECT_EQ(Header(ReadPeopleFile(LogPath())), expected);

  // An assertion that stops the test, since the lines below index up to footer[5].
  ASSERT_EQ(footer.size(), 6u);
  EXPECT_EQ(footer[0], ResText("RunningMode") + "\t" + ResText("ManualRun"));
  EXPECT_EQ(footer[1], ResText("ver") + "\t" + kProgramVersion);
  EXPECT_EQ(footer[2], ResText("SyncMethod") + "\t" + profile.SyncMethod.Description());
  EXPECT_EQ(footer[3], ResText("StartTime") + "\t" + TimeText(run->StartTime));
  EXPECT_EQ(footer[4], ResText("EndTime") + "\t" + TimeText(run->EndTime));
  EXPECT_EQ(footer[5], "===== " + run->UpdateSummary() + " =====");
}

TEST_F(SyncLogTest, IncludingUnchangedWritesEveryItemAndSkippedBeforeFailed) {
  // This one setting reverses two rules of the previous test: incomplete items are written, and
  // failed items are written at once as well as at the end.
  settings().IncludingUnchanged = true;
  TProfileNotifyRealtime* half = Item("half.txt", AC_ADD_REMOTE);
  half->SetBytesCopied(5);
  // Never passed to Add. Its line has to come from EndAdd going through the queue.
  TProfileNotifyRealtime* skipped = Item("same.txt", AC_SKIP);
  TProfileNotifyRealtime* failed = Item("bad.txt", AC_UPDATE_REMOTE);
  Fail(failed, "refused");
  skipped->SetFinishedTime(kFinished);

  log().BeginAdd();
  log().Add(half);
  log().Add(failed);
  log().EndAdd();

  const std::string skip_line =
      TimeText(kFinished) + " [" + ResText("AC_SKIP") + "] [OK]\t/srv/docs/same.txt";
  const std::string fail_line = Entry("AC_UPDATE_REMOTE", "Failed - refused", "/srv/docs/bad.txt");
  // The failed item shows twice, first where Add met it and again after the skipped one. The two
  // empty strings are the lines around the errors, of which there are none here.
  TStringList expected = {
      Entry("AC_ADD_REMOTE", "OK", "/srv/docs/half.txt"), fail_line, skip_line, fail_line, "", ""};
  const TStringList footer = log().FooterLines();
  expected.insert(expected.end(), footer.begin(), footer.end());
  EXPECT_EQ(Header(ReadPeopleFile(LogPath())), expected);
}

TEST_F(SyncLogTest, OnlyLastSyncKeepsOneRunOtherwiseRunsAccumulate) {
  for (bool only_last : {false, true}) {
    SCOPED_TRACE(only_last);
    // Both rounds share one log path, so the two runs of the first round would otherwise be
    // counted in the second.
    DeleteFile(LogPath());
    settings().OnlyLastSync = only_last;
    for (int i = 0; i < 2; ++i) {
      log().BeginAdd();
      log().Add(Item("f" + std::to_string(i), AC_ADD_REMOTE));
      log().EndAdd();
    }
    int runs = 0;
    for (const std::string& line : ReadPeopleFile(LogPath()))
      if (line.rfind("PROFILE: Docs (", 0) == 0) ++runs;
    // Two runs are made in either mode. With OnlyLastSync the second replaces the first, otherwise
    // it is appended and two headers remain.
    EXPECT_EQ(runs, only_last ? 1 : 2);
    // One byte-order mark at the start, none where a run was appended.
    EXPECT_EQ(DecodeTextFile(test::ReadAll(LogPath())).find("\xEF\xBB\xBF"), std::string::npos);
  }
}

TEST_F(SyncLogTest, DisabledLogWritesNothingButStoresTheSummary) {
  settings().Enabled = false;
  // A marker value: a disabled log must leave the path of the earlier log as it was, both here and
  // in the ini file.
  settings().CurrentLogPath = "/previous/run.log";
  log().BeginAdd();
  EXPECT_FALSE(log().IsOpen());
  log().Add(Item("a.txt", AC_ADD_REMOTE));
  log().EndAdd();

  EXPECT_FALSE(FileExists(LogPath()));
  EXPECT_TRUE(FindFiles(config.path() + "log/", "*.log").empty());
  TIniFileEx ini(profile.ProfileFileName());
  // Seven strings: one empty line followed by the six footer lines.
  EXPECT_EQ(ini.ReadStrings("0007", "lastSyncSummary").size(), 7u);
  EXPECT_EQ(ini.ReadString("0007", "CurrentLogPath", ""), "/previous/run.log");
  // No UpdateSummary is set in this test, and the stored key then reads "---".
  EXPECT_EQ(ini.ReadString("0007", "updateSummary", ""), "---");
  EXPECT_TRUE(ini.ValueExists("0007", "lastSync"));
}

TEST_F(SyncLogTest, StoresTheFooterAsNumberedSummaryKeys) {
  settings().UpdateSummary = "carried";
  profile.LastSyncTime = 46001.5;  // the driver sets it just before the log ends
  log().BeginAdd();
  log().EndAdd();

  TIniFileEx ini(profile.ProfileFileName());
  // The summary starts with an empty line, which moves the footer up by one: footer[5] is stored
  // under lastSyncSummary6.
  TStringList expected = {""};
  const TStringList footer = log().FooterLines();
  expected.insert(expected.end(), footer.begin(), footer.end());
  EXPECT_EQ(ini.ReadStrings("0007", "lastSyncSummary"), expected);
  EXPECT_EQ(settings().LastSyncSummary, expected);
  EXPECT_EQ(ini.ReadString("0007", "lastSyncSummary6", ""), footer[5]);
  EXPECT_EQ(ini.ReadString("0007", "updateSummary", ""), "carried");
  EXPECT_EQ(ini.ReadString("0007", "CurrentLogPath", ""), LogPath());
  // The stored time may differ by up to one second, written here as a fraction of a day.
  EXPECT_NEAR(TProfile::ReadLastSync(ini, "0007", 0), profile.LastSyncTime, 1.0 / 86400);

  // What the window reloads after the run.
  TProfile reloaded;
  // The ID is enough to find the section; the summary must come from the ini file, as this object
  // shares nothing with the profile of the run.
  reloaded.ID = "0007";
  reloaded.LoadLastSyncSummary();
  EXPECT_EQ(reloaded.OneLineSummary, footer[5]);
}

TEST_F(SyncLogTest, DefaultPathDropsCharactersThatSplitTheName) {
  // The slash, colon and question mark are dropped and not replaced, so the name becomes "abcd". A
  // slash left in would turn the front of the name into a folder.
  profile.Name = "a/b:c?d";
  log().BeginAdd();
  log().EndAdd();
  const std::string expected = config.path() + "log/abcd.log";
  EXPECT_EQ(settings().CurrentLogPath, expected);
  EXPECT_EQ(settings().CurrentLogPath.find("//"), std::string::npos);
  EXPECT_TRUE(FileExists(expected));
}

TEST_F(SyncLogTest, PreviewNeverOpensTheLog) {
  // The running type is changed after the run was built, so BeginAdd must look at it when called.
  // It throws before a log is opened.
  run->RunningType = rtPreview;
  EXPECT_THROW(log().BeginAdd(), EAssertionFailed);
  EXPECT_FALSE(log().IsOpen());
}

// While the queue lists items whose outcome is unknown, EndAdd does not finish: the temporary log
// stays open, no final log appears and no summary is stored.
TEST_F(SyncLogTest, ItemsOfUnknownStateLeaveTheRunOpen) {
  TProfileNotifyRealtime* item = Item("a.txt", AC_ADD_REMOTE);
  log().BeginAdd();
  // The same item also remains in Items, which owns it; this list just marks it as undecided.
  run->FileQueue().UnknownItems.push_back(item);
  log().EndAdd();
  EXPECT_TRUE(log().IsOpen());
  EXPECT_TRUE(FileExists(settings().LastSyncLogFile));
  EXPECT_FALSE(FileExists(LogPath()));
  EXPECT_FALSE(TIniFileEx(profile.ProfileFileName()).ValueExists("0007", "lastSyncSummary0"));
  run->FileQueue().UnknownItems.clear();

  // The next run starts a fresh temporary log.
  const std::string old_temp = settings().LastSyncLogFile;
  log().BeginAdd();
  EXPECT_NE(settings().LastSyncLogFile, old_temp);
  log().EndAdd();
  // Two empty lines and six footer lines. The item is still queued but was not added to this
  // second log, so it has no entry.
  EXPECT_EQ(Header(ReadPeopleFile(LogPath())).size(), 8u);
  DeleteFile(old_temp);
}

// While ProcessingLocalPostActions is set, Add writes a line for each post action that applies to
// the item in place of its transfer line. AddPostAction writes such lines outside that phase, with
// the error text of local actions taken from the system's message for the code.
TEST_F(SyncLogTest, PostActionLinesWhileTheQueueRunsThem) {
  profile.PostDelLocal->Enabled = true;
  profile.PostMoveLocal->Enabled = true;
  profile.PostDelRemote->Enabled = true;
  TProfileNotifyRealtime* up = Item("up.txt", AC_ADD_REMOTE);
  TProfileNotifyRealtime* up_dir = Item("dir", AC_ADD_REMOTE, true);
  TProfileNotifyRealtime* down = Item("down.txt", AC_UPDATE_LOCAL);
  down->SetErrorCode(550);
  down->SetErrorMessage("denied");
  TProfileNotifyRealtime* gone = Item("gone.txt", AC_ADD_REMOTE);
  // A code without a message: the expected lines must get their text from the system.
  gone->SetErrorCode(ENOENT);

  profile.DeleteLocalExcludeDir = true;
  log().BeginAdd();
  run->FileQueue().ProcessingLocalPostActions = true;
  log().Add(up);
  log().Add(up_dir);  // folders are spared from local deletion
  log().Add(down);
  run->FileQueue().ProcessingLocalPostActions = false;
  log().AddPostAction(gone);
  log().AddPostAction(down);
  log().EndAdd();

  const std::string t = TimeText(kFinished);
  const std::string enoent = std::system_category().message(ENOENT);
  const TStringList lines = Header(ReadPeopleFile(LogPath()));
  // An uploaded file gets the local delete and move lines, while the folder gets just the move
  // because DeleteLocalExcludeDir is set. Add names the delete first and AddPostAction the move.
  // For down.txt the remote deletion shows the item's own "denied", but the local move shows the
  // system text for 550.
  const TStringList expected = {
      t + " [Delete Local File] [OK]\t/home/u/docs/up.txt",
      t + " [Move Local File] [OK]\t/home/u/docs/up.txt",
      t + " [Move Local Folder] [OK]\t/home/u/docs/dir",
      t + " [Delete Remote File] [Failed - denied]\t/srv/docs/down.txt",
      t + " [Move Local File] [Failed - " + enoent + "]\t/home/u/docs/gone.txt",
      t + " [Delete Local File] [Failed - " + enoent + "]\t/home/u/docs/gone.txt",
      t + " [Move Local File] [Failed - " + std::system_category().message(550) +
          "]\t/home/u/docs/down.txt",
      t + " [Delete Remote File] [Failed - denied]\t/srv/docs/down.txt",
  };
  ASSERT_GE(lines.size(), expected.size());
  // Compares the leading lines only, since the closing lines of the run follow them.
  EXPECT_EQ(TStringList(lines.begin(), lines.begin() + expected.size()), expected);
}

TEST_F(SyncLogTest, LinesFromManyWorkersNeverInterleave) {
  constexpr int kThreads = 4, kPerThread = 150;
  // Made before the threads start, because Item appends to the queue's list without a lock. The
  // workers then share nothing but the log.
  std::vector<TProfileNotifyRealtime*> items;
  for (int i = 0; i < kThreads * kPerThread; ++i)
    items.push_back(Item("file-with-a-longer-name-" + std::to_string(i) + ".dat", AC_ADD_REMOTE));
  log().BeginAdd();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each worker its own block of 150 items; worker 2, for example, logs numbers 300 to
        // 449.
        log().Add(items[t * kPerThread + i]);
        if (i % 10 == 0) log().AddError("worker " + std::to_string(t));
      }
    });
  // EndAdd may run only after the last Add, so the workers are joined first.
  for (auto& w : workers) w.join();
  log().EndAdd();

  const std::string time = TimeText(kFinished);
  // Leaves out the time, which is compared as plain text since its format may contain characters
  // special to a regex. A full match on the rest catches two lines run together.
  const std::regex entry(" \\[[^\\]]+\\] \\[OK\\]\t/srv/docs/file-with-a-longer-name-\\d+\\.dat");
  std::vector<bool> seen(items.size(), false);
  for (const std::string& line : ReadPeopleFile(LogPath())) {
    if (line.find("file-with") == std::string::npos) continue;
    EXPECT_TRUE(line.rfind(time, 0) == 0 && std::regex_match(line.substr(time.size()), entry))
        << line;
    // Takes the digits after the last hyphen; stoul stops at ".dat", so "...name-17.dat" gives 17.
    const size_t n = std::stoul(line.substr(line.rfind('-') + 1));
    ASSERT_LT(n, seen.size());
    // A second sighting means a line was written twice; the count after the loop finds those never
    // written.
    EXPECT_FALSE(seen[n]) << line;
    seen[n] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  // Each worker reports an error at i = 0, 10, ... 140, which makes 15 per worker and 60 together.
  EXPECT_EQ(settings().AdditionalErrors.size(), static_cast<size_t>(kThreads * 15));
}

// Adds complete mail settings and asks for reports of successful runs as well, so that EndAdd
// writes a body file. Its path in BodyFilePath is the visible result, and an empty path means that
// no body was made.
class SyncLogMailTest : public SyncLogTest {
 protected:
  SyncLogMailTest() {
    TConfig* c = TConfig::GetInstance();
    c->EmailServerAddr = "127.0.0.1";
    c->Recipients = "Ann <ann@example.invalid>";
    TNotifier& n = *profile.EmailNotifier;
    n.NotifyCondition = ncEnabled;
    n.NotifyIfSuccessful = true;
  }
  std::string BodyFile() { return profile.EmailNotifier->BodyFilePath; }
};

TEST_F(SyncLogMailTest, BodyHoldsTheFooterOrTheWholeLog) {
  Item("a.txt", AC_ADD_REMOTE);
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach);
    DeleteFile(LogPath());
    profile.EmailNotifier->LogIfSuccessful = attach;
    // Cleared so that the file from the first round cannot pass for one written in the second.
    profile.EmailNotifier->BodyFilePath.clear();
    log().BeginAdd();
    log().Add(run->FileQueue().Items[0].get());
    log().EndAdd();

    ASSERT_FALSE(BodyFile().empty());
    EXPECT_EQ(ExtractFilePath(BodyFile()), config.path() + "Emails/");
    EXPECT_TRUE(std::regex_match(ExtractFileName(BodyFile()), std::regex("[0-9A-F]{32}")))
        << BodyFile();
    // With the log attached the body is a byte for byte copy, mark and header included. Otherwise
    // it holds the footer lines alone, without the "PROFILE:" header.
    if (attach)
      EXPECT_EQ(test::ReadAll(BodyFile()), test::ReadAll(LogPath()));
    else
      EXPECT_EQ(ReadPeopleFile(BodyFile()), log().FooterLines());
  }
}

TEST_F(SyncLogMailTest, DisabledLogStillGivesAFooterBody) {
  settings().Enabled = false;
  profile.EmailNotifier->LogIfSuccessful = true;  // no log to attach
  log().BeginAdd();
  log().EndAdd();
  ASSERT_FALSE(BodyFile().empty());
  EXPECT_EQ(ReadPeopleFile(BodyFile()), log().FooterLines());
}

TEST_F(SyncLogMailTest, NoBodyUnlessTheRunIsToBeReported) {
  struct Case {
    TNotifyCondition condition;
    TRunningType type;
    bool if_successful, not_send;
    int32_t added, failed;
    bool due;
  };
  // ncEnabledCmd reports command line runs but not manual ones. A failed run is due even when
  // successful ones are not wanted, and NotSend holds back a report only when nothing changed: the
  // last two rows differ just in added.
  const Case cases[] = {
      {ncDisabled, rtRun, true, false, 1, 0, false},
      {ncEnabledCmd, rtRun, true, false, 1, 0, false},
      {ncEnabledCmd, rtCommandLine, true, false, 1, 0, true},
      {ncEnabled, rtRun, false, false, 1, 0, false},
      {ncEnabled, rtRun, false, false, 0, 1, true},  // failures report by default
      {ncEnabled, rtRun, true, true, 0, 0, false},   // nothing changed, nothing sent
      {ncEnabled, rtRun, true, true, 1, 0, true},
  };
  for (const Case& c : cases) {
    profile.EmailNotifier->NotifyCondition = c.condition;
    profile.EmailNotifier->NotifyIfSuccessful = c.if_successful;
    profile.EmailNotifier->NotSend = c.not_send;
    run->RunningType = c.type;
    // The counters are set directly, so the decision is tested without items or a log.
    run->Added = c.added;
    run->Failed = c.failed;
    EXPECT_EQ(NotificationDue(profile, run->Result()), c.due)
        << c.condition << " " << c.type << " " << c.if_successful << c.not_send;
  }

  // The last row left a run that is due, so reporting is switched off before a real log is
  // written. That checks EndAdd itself, not just NotificationDue.
  profile.EmailNotifier->NotifyCondition = ncDisabled;
  run->RunningType = rtRun;
  log().BeginAdd();
  log().EndAdd();
  EXPECT_TRUE(BodyFile().empty());
  EXPECT_TRUE(FindFiles(config.path() + "Emails/", "*").empty());
}

TEST_F(SyncLogMailTest, IncompleteEmailSettingsAreLoggedAsErrors) {
  TConfig* c = TConfig::GetInstance();
  c->EmailServerAddr = "";
  c->EmailServerLogin = true;
  // A lone separator between blanks names nobody. The profile's own list is emptied too, so
  // neither source supplies a recipient.
  c->Recipients = " ; ";
  profile.Recipients = "";
  log().BeginAdd();
  log().EndAdd();
  const TStringList lines = Header(ReadPeopleFile(LogPath()));
  // No items were added, so the errors follow the first empty line directly. Each problem gets a
  // line of its own and does not hide the others.
  const TStringList expected = {"", " Email settings error: no server address",
                                " Email settings error: no login info",
                                " Email settings error: no recipient", ""};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(TStringList(lines.begin(), lines.begin() + expected.size()), expected);
}

}  // namespace
}  // namespace tw
