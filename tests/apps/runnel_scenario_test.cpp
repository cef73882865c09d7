// Whole runs of the runner program against the loopback servers: each
// scenario prepares both trees, runs the profile one or more times, changes
// the trees between runs and checks both trees after every run. Every
// scenario runs twice per server, once with the items' values kept in the
// overflow database (SavingMemory): that mode must not change any outcome.
// The servers are ProFTPD (MLSD, checksums), vsftpd (LIST only, a real
// account that permissions apply to, empty listings for folders it cannot
// read) and OpenSSH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/runner_harness.h"
#include "core/config.h"
#include "core/filters.h"
#include "core/post_actions.h"
#include "engine/snapshot.h"

namespace tw::test {
namespace {

struct Step {
  std::function<void(Env&)> change;  // before the run; may be empty
  Tree local;                        // expected after the run
  Tree remote;
  int exit_code = 0;
  std::vector<std::string> args = {};  // further runner parameters
  // The run writes no file on either side: every file keeps its inode and
  // its change time.
  bool nothing_moves = false;
  const char* log_has = nullptr;  // a text the run's log must hold
};

struct Scenario {
  const char* name;
  std::function<void(TProfile&)> configure;
  std::function<void(Env&)> setup;
  std::vector<Step> steps;
  // The servers it runs on, when not all: it needs what only they offer or
  // show; `only_why` says what.
  std::vector<Proto> only = {};
  const char* only_why = nullptr;
  bool unprivileged = false;
};

enum class Storage { kInMemory, kSavingMemory };

using ScenarioParam = std::tuple<Proto, Storage, size_t>;

class RunnerScenario : public ::testing::TestWithParam<ScenarioParam> {};

}  // namespace

// ---------------------------------------------------------------- table

static TProfile& Method(TProfile& p, TSyncMethodValue m) {
  p.SyncMethod.Value = m;
  return p;
}

// Files f<from>.txt to f<to - 1>.txt, each holding its own name.
static std::string NumberedFile(int n) {
  return "f" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".txt";
}

static Tree NumberedFiles(int from, int to) {
  Tree t;
  for (int n = from; n < to; ++n) t[NumberedFile(n)] = NumberedFile(n);
  return t;
}

// Both sides after the first two-way run of the size-rule scenario.
static Tree MergedTree() {
  return {{"l.txt", "local only"},   {"sub/", ""},         {"sub/deep.txt", "deep local"},
          {"r.txt", "remote only!"}, {"both.txt", "same"}, {"diff.txt", "local version"}};
}

static void PutNumberedRemote(Env& e, int from, int to) {
  for (int n = from; n < to; ++n) e.PutRemote(NumberedFile(n), NumberedFile(n));
}

static void DelNumberedRemote(Env& e, int from, int to) {
  for (int n = from; n < to; ++n) e.DelRemote(NumberedFile(n));
}

// Where each file of a tree lives on disk and when it last changed; a file
// written or replaced in any way shows a new inode or change time.
using Stamps = std::map<std::string, std::pair<ino_t, int64_t>>;

static Stamps ReadStamps(const std::string& root) {
  Stamps s;
  for (const auto& [rel, content] : ReadTree(root)) {
    struct stat st {};
    if (rel.back() == '/' || stat((root + rel).c_str(), &st) != 0) continue;
    s[rel] = {st.st_ino, int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
  }
  return s;
}

// Makes the profile's live snapshot look like one of the earlier key rule,
// whose keys were lower-cased: its marker lacks the key format.
static void MarkSnapshotAsLowerCasedKeys(Env&) {
  int found = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(TConfig::GetInstance()->TrackingPath())) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".v4.ht")) continue;
    TSharedHashTable<THTSnapshotEntry> table;
    table.SetPersistentFile(path);
    ASSERT_EQ(table.BeginRealtime(), 0) << path;
    THTSnapshotEntry* marker = table.Find(TSnapshot::kMarkerKey);
    ASSERT_NE(marker, nullptr) << path;
    marker->Reserved = 0;
    table.EndRealtime();
    ++found;
  }
  ASSERT_EQ(found, 1);
}

// Three names that differ only in case, with their contents.
static Tree Readmes(const char* capital, const char* lower, const char* all_caps) {
  return {{"Readme.txt", capital}, {"readme.txt", lower}, {"README.TXT", all_caps}};
}

// Sets a file's modification time to now, away from the harness's clock.
static void TouchNow(const std::string& path) {
  utimes(path.c_str(), nullptr);
}

// Sets a file's modification time to about 400 days ago, where ls-style
// listings show only the day.
static void MakeOld(const std::string& path) {
  struct timeval tv[2] = {{time(nullptr) - 400 * 86400 + 12345, 0},
                          {time(nullptr) - 400 * 86400 + 12345, 0}};
  utimes(path.c_str(), tv);
}

static int64_t MTimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// The files of the edits-on-both-sides scenario after its first run.
static Tree EditsBase() {
  return {{"up.txt", "up"},
          {"up2.txt", "up2"},
          {"down.txt", "down"},
          {"down2.txt", "down2"},
          {"clash.txt", "clash"}};
}

// Temporary files that failed transfers left on both sides: a partial
// download of a file the server has changed since (so this run downloads
// it again through the same temporary name), one whose file is gone, a
// partial upload of a file changed locally since, and one whose file is
// gone. After the next run none is left on either side, nothing else went
// because of them, and the run after that has nothing to do.
static Scenario LeftoverScenario(const char* name, TSyncMethodValue method, Tree first_local,
                                 Tree first_remote, Tree local, Tree remote) {
  return {name,
          [method](TProfile& p) { Method(p, method); },
          [](Env& e) {
            e.PutLocal("b.txt", "b");
            e.PutRemote("a.txt", "a");
            e.PutRemote("sub/s.txt", "s");
          },
          {{nullptr, first_local, first_remote},
           {[](Env& e) {
              e.PutRemote("a.txt", "a2");
              e.PutLocal("b.txt", "b2");
              e.PutLocal("a.txt.tidewell_buffer", "partial a");
              e.PutLocal("sub/c.txt.tidewell_buffer", "partial c");
              e.PutRemote("b.txt.tidewell_buffer", "partial b");
              e.PutRemote("d.txt.tidewell_buffer", "partial d");
            },
            local, remote},
           {nullptr, local, remote, 0, {}, true}}};
}

static const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> kScenarios = {
      {"UploadFirstAndLaterRuns",
       [](TProfile& p) { Method(p, smvUpdateRemote); },
       [](Env& e) {
         e.PutLocal("a.txt", "alpha");
         e.PutLocal("sub/b.txt", "beta");
         e.PutLocal("sub/deeper/c.bin", std::string(70000, 'c'));
       },
       {{nullptr,
         {{"a.txt", "alpha"},
          {"sub/", ""},
          {"sub/b.txt", "beta"},
          {"sub/deeper/", ""},
          {"sub/deeper/c.bin", std::string(70000, 'c')}},
         {{"a.txt", "alpha"},
          {"sub/", ""},
          {"sub/b.txt", "beta"},
          {"sub/deeper/", ""},
          {"sub/deeper/c.bin", std::string(70000, 'c')}}},
        // A later run with a local change, a local deletion (kept remotely:
        // plain upload never deletes) and a new file.
        {[](Env& e) {
           e.PutLocal("a.txt", "alpha 2");
           e.DelLocal("sub/b.txt");
           e.PutLocal("new.txt", "new");
         },
         {{"a.txt", "alpha 2"},
          {"new.txt", "new"},
          {"sub/", ""},
          {"sub/deeper/", ""},
          {"sub/deeper/c.bin", std::string(70000, 'c')}},
         {{"a.txt", "alpha 2"},
          {"new.txt", "new"},
          {"sub/", ""},
          {"sub/b.txt", "beta"},
          {"sub/deeper/", ""},
          {"sub/deeper/c.bin", std::string(70000, 'c')}}}}},

      {"UploadDeleteRemovesRemoteCopies",
       [](TProfile& p) { Method(p, smvUpdateRemoteDelete); },
       [](Env& e) {
         e.PutLocal("keep.txt", "k");
         e.PutLocal("gone/x.txt", "x");
         e.PutRemote("stale.txt", "remote only");
       },
       {{nullptr,
         {{"keep.txt", "k"}, {"gone/", ""}, {"gone/x.txt", "x"}},
         {{"keep.txt", "k"}, {"gone/", ""}, {"gone/x.txt", "x"}}},
        {[](Env& e) { e.DelLocal("gone"); }, {{"keep.txt", "k"}}, {{"keep.txt", "k"}}}}},

      {"DownloadAndRemoteChanges",
       [](TProfile& p) { Method(p, smvUpdateLocal); },
       [](Env& e) {
         e.PutRemote("r.txt", "remote");
         e.PutRemote("dir/s.txt", "sub");
         e.PutLocal("local-only.txt", "mine");
       },
       {{nullptr,
         {{"r.txt", "remote"}, {"dir/", ""}, {"dir/s.txt", "sub"}, {"local-only.txt", "mine"}},
         {{"r.txt", "remote"}, {"dir/", ""}, {"dir/s.txt", "sub"}}},
        {[](Env& e) { e.PutRemote("r.txt", "remote 2"); },
         {{"r.txt", "remote 2"}, {"dir/", ""}, {"dir/s.txt", "sub"}, {"local-only.txt", "mine"}},
         {{"r.txt", "remote 2"}, {"dir/", ""}, {"dir/s.txt", "sub"}}}}},

      {"DownloadDeleteFollowsRemoteDeletions",
       [](TProfile& p) { Method(p, smvUpdateLocalDelete); },
       [](Env& e) {
         e.PutRemote("a.txt", "a");
         e.PutRemote("d/b.txt", "b");
       },
       {{nullptr,
         {{"a.txt", "a"}, {"d/", ""}, {"d/b.txt", "b"}},
         {{"a.txt", "a"}, {"d/", ""}, {"d/b.txt", "b"}}},
        {[](Env& e) { e.DelRemote("d"); }, {{"a.txt", "a"}}, {{"a.txt", "a"}}}}},

      {"TwoWayMergesThenFollowsBothSides",
       [](TProfile& p) { Method(p, smvBiSync); },
       [](Env& e) {
         e.PutLocal("l.txt", "local");
         e.PutRemote("r.txt", "remote");
         e.PutLocal("both.txt", "same");
         e.PutRemote("both.txt", "same");
       },
       {{nullptr,
         {{"l.txt", "local"}, {"r.txt", "remote"}, {"both.txt", "same"}},
         {{"l.txt", "local"}, {"r.txt", "remote"}, {"both.txt", "same"}}},
        {[](Env& e) {
           e.PutLocal("l.txt", "local 2");
           e.PutRemote("r.txt", "remote 2");
           e.DelLocal("both.txt");
         },
         {{"l.txt", "local 2"}, {"r.txt", "remote 2"}},
         {{"l.txt", "local 2"}, {"r.txt", "remote 2"}}},
        {[](Env& e) { e.DelRemote("l.txt"); }, {{"r.txt", "remote 2"}}, {{"r.txt", "remote 2"}}}}},

      // After a first run, files that came from either side are edited on
      // one side each: every edit moves the right way, whatever precision
      // the server lists times with (vsftpd: the minute). A file edited on
      // both sides stays a conflict, skipped, with both versions kept; a
      // run without edits moves nothing.
      {"TwoWayEditsOnBothSidesAfterAFirstRun",
       [](TProfile& p) { Method(p, smvBiSync); },
       [](Env& e) {
         e.PutLocal("up.txt", "up");
         e.PutLocal("up2.txt", "up2");
         e.PutLocal("clash.txt", "clash");
         e.PutRemote("down.txt", "down");
         e.PutRemote("down2.txt", "down2");
       },
       {{nullptr, EditsBase(), EditsBase()},
        {[](Env& e) {
           e.PutLocal("up.txt", "up, local edit");
           e.PutRemote("up2.txt", "up2, server edit");
           e.PutLocal("down.txt", "down, local edit");
           e.PutRemote("down2.txt", "down2, server edit");
           e.PutLocal("clash.txt", "clash, local edit");
           e.PutRemote("clash.txt", "clash, server edit");
         },
         {{"up.txt", "up, local edit"},
          {"up2.txt", "up2, server edit"},
          {"down.txt", "down, local edit"},
          {"down2.txt", "down2, server edit"},
          {"clash.txt", "clash, local edit"}},
         {{"up.txt", "up, local edit"},
          {"up2.txt", "up2, server edit"},
          {"down.txt", "down, local edit"},
          {"down2.txt", "down2, server edit"},
          {"clash.txt", "clash, server edit"}}},
        {nullptr,
         {{"up.txt", "up, local edit"},
          {"up2.txt", "up2, server edit"},
          {"down.txt", "down, local edit"},
          {"down2.txt", "down2, server edit"},
          {"clash.txt", "clash, local edit"}},
         {{"up.txt", "up, local edit"},
          {"up2.txt", "up2, server edit"},
          {"down.txt", "down, local edit"},
          {"down2.txt", "down2, server edit"},
          {"clash.txt", "clash, server edit"}},
         0,
         {},
         true}}},

      // The time-stamp offset of downloads is part of the check whether the
      // local copy is as downloaded: the second run fetches nothing. The
      // copy gets the server's time to the second plus the offset, also
      // where the listing shows only the day.
      {"DownloadWithATimeOffsetFetchesOnlyOnce",
       [](TProfile& p) {
         Method(p, smvUpdateLocal);
         p.PostUpdateLocalTime->Enabled = true;
         p.PostUpdateLocalTime->Offset = 2;
         p.PostUpdateLocalTime->OffsetType = otHours;
       },
       [](Env& e) {
         e.PutRemote("recent.txt", "recent");
         e.PutRemote("old.txt", "old");
         MakeOld(e.remote + "old.txt");
       },
       {{nullptr,
         {{"recent.txt", "recent"}, {"old.txt", "old"}},
         {{"recent.txt", "recent"}, {"old.txt", "old"}}},
        {[](Env& e) {
           for (const char* name : {"recent.txt", "old.txt"})
             EXPECT_EQ(MTimeOf(e.local + name) - MTimeOf(e.remote + name), 2 * 3600) << name;
         },
         {{"recent.txt", "recent"}, {"old.txt", "old"}},
         {{"recent.txt", "recent"}, {"old.txt", "old"}},
         0,
         {},
         true}}},

      {"TwoWayNoDelKeepsOneSidedKnownFiles",
       [](TProfile& p) {
         Method(p, smvBiSync);
         p.SyncMethod.TwoWayNoDel = true;
       },
       [](Env& e) { e.PutLocal("x.txt", "x"); },
       {{nullptr, {{"x.txt", "x"}}, {{"x.txt", "x"}}},
        {[](Env& e) { e.DelLocal("x.txt"); }, {}, {{"x.txt", "x"}}}}},

      {"ConflictResolvedByUpload",
       [](TProfile& p) {
         Method(p, smvBiSync);
         p.ConflictAction = 0x20000;  // CA_UPLOAD
       },
       [](Env& e) { e.PutLocal("c.txt", "v1"); },
       {{nullptr, {{"c.txt", "v1"}}, {{"c.txt", "v1"}}},
        {[](Env& e) {
           e.PutLocal("c.txt", "local v2");
           e.PutRemote("c.txt", "remote v2");
         },
         {{"c.txt", "local v2"}},
         {{"c.txt", "local v2"}}}}},

      {"ConflictResolvedByDownload",
       [](TProfile& p) {
         Method(p, smvBiSync);
         p.ConflictAction = 0x40000;  // CA_DOWNLOAD
       },
       [](Env& e) { e.PutLocal("c.txt", "v1"); },
       {{nullptr, {{"c.txt", "v1"}}, {{"c.txt", "v1"}}},
        {[](Env& e) {
           e.PutLocal("c.txt", "local v2");
           e.PutRemote("c.txt", "remote v2");
         },
         {{"c.txt", "remote v2"}},
         {{"c.txt", "remote v2"}}}}},

      {"ConflictSkipped",
       [](TProfile& p) {
         Method(p, smvBiSync);
         p.ConflictAction = 0x10000;  // CA_SKIP
       },
       [](Env& e) { e.PutLocal("c.txt", "v1"); },
       {{nullptr, {{"c.txt", "v1"}}, {{"c.txt", "v1"}}},
        {[](Env& e) {
           e.PutLocal("c.txt", "local v2");
           e.PutRemote("c.txt", "remote v2!");
         },
         {{"c.txt", "local v2"}},
         {{"c.txt", "remote v2!"}}}}},

      {"FastSyncTrustsTheSnapshot",
       [](TProfile& p) {
         Method(p, smvUpdateRemote);
         p.SyncMethod.FastSync = true;
       },
       [](Env& e) { e.PutLocal("f.txt", "f"); },
       {{nullptr, {{"f.txt", "f"}}, {{"f.txt", "f"}}},
        // Deleted on the server behind our back: the snapshot says it is
        // there, so a fast sync does not send it again.
        {[](Env& e) {
           e.DelRemote("f.txt");
           e.PutLocal("g.txt", "g");
         },
         {{"f.txt", "f"}, {"g.txt", "g"}},
         {{"g.txt", "g"}}}}},

      {"AlwaysSyncSendsUnchangedFiles",
       [](TProfile& p) {
         Method(p, smvUpdateRemote);
         p.AlwaysSync = true;
       },
       [](Env& e) { e.PutLocal("a.txt", "a"); },
       {{nullptr, {{"a.txt", "a"}}, {{"a.txt", "a"}}},
        // Changed on the server only: an upload method with AlwaysSync sends
        // the local copy again.
        {[](Env& e) { e.PutRemote("a.txt", "server"); }, {{"a.txt", "a"}}, {{"a.txt", "a"}}}}},

      {"OverwriteTargetRestoresChangedRemote",
       [](TProfile& p) {
         Method(p, smvUpdateRemote);
         p.OverwriteTarget = true;
       },
       [](Env& e) { e.PutLocal("a.txt", "a"); },
       {{nullptr, {{"a.txt", "a"}}, {{"a.txt", "a"}}},
        {[](Env& e) { e.PutRemote("a.txt", "server!"); }, {{"a.txt", "a"}}, {{"a.txt", "a"}}}}},

      {"WithoutOverwriteTargetARemoteChangeStays",
       [](TProfile& p) { Method(p, smvUpdateRemote); },
       [](Env& e) { e.PutLocal("a.txt", "a"); },
       {{nullptr, {{"a.txt", "a"}}, {{"a.txt", "a"}}},
        {[](Env& e) { e.PutRemote("a.txt", "server!"); },
         {{"a.txt", "a"}},
         {{"a.txt", "server!"}}}}},

      {"SyncOnceDoesNotResendDeletedRemote",
       [](TProfile& p) {
         Method(p, smvUpdateRemote);
         p.SyncOnce = true;
       },
       [](Env& e) { e.PutLocal("once.txt", "1"); },
       {{nullptr, {{"once.txt", "1"}}, {{"once.txt", "1"}}},
        {[](Env& e) { e.DelRemote("once.txt"); }, {{"once.txt", "1"}}, {}},
        {[](Env& e) { e.PutLocal("once.txt", "2"); }, {{"once.txt", "2"}}, {{"once.txt", "2"}}}}},

      {"ExclusionFilterLeavesFilesAlone",
       [](TProfile& p) {
         Method(p, smvUpdateRemoteDelete);
         p.Exclude->Values().push_back("*.tmp");
       },
       [](Env& e) {
         e.PutLocal("a.txt", "a");
         e.PutLocal("b.tmp", "scratch");
         e.PutRemote("remote.tmp", "theirs");
       },
       {{nullptr,
         {{"a.txt", "a"}, {"b.tmp", "scratch"}},
         {{"a.txt", "a"}, {"remote.tmp", "theirs"}}}}},

      {"TwoRootsOnOneRemoteFolder",
       [](TProfile& p) {
         Method(p, smvUpdateRemoteDelete);
         // The second local folder joins the same remote folder.
         std::string second = p.Folders->Items[0]->LocalPath + "-second";
         p.Folders->Add(second, p.Folders->Items[0]->RemotePath);
       },
       [](Env& e) {
         e.PutLocal("one.txt", "1");
         e.Put(e.local.substr(0, e.local.size() - 1) + "-second/", "two.txt", "2");
       },
       {{nullptr, {{"one.txt", "1"}}, {{"one.txt", "1"}, {"two.txt", "2"}}},
        {nullptr, {{"one.txt", "1"}}, {{"one.txt", "1"}, {"two.txt", "2"}}}}},

      // ProFTPD leaves a folder it refuses to list out of its parent's listing
      // as well; OpenSSH shows it and then refuses, vsftpd shows it and then
      // sends an empty listing with a success reply. Both run with an account
      // that the folder's mode 000 applies to.
      {"SubFolderThatCannotBeListedIsNotDeleted",
       [](TProfile& p) { Method(p, smvUpdateLocalDelete); },
       [](Env& e) {
         e.PutRemote("ok.txt", "ok");
         e.PutRemote("locked/secret.txt", "s");
         chmod((e.remote + "locked").c_str(), 0);
         e.PutLocal("locked/mine.txt", "kept");
       },
       {{nullptr,
         {{"ok.txt", "ok"}, {"locked/", ""}, {"locked/mine.txt", "kept"}},
         {{"ok.txt", "ok"}, {"locked/", ""}, {"locked/secret.txt", "s"}},
         1}},
       {Proto::kSftp, Proto::kVsftpd},
       "ProFTPD leaves a folder it refuses to list out of its parent's listing",
       true},

      // A stop code turns a listing error into the end of the run: here the
      // remote root is missing, which an upload would otherwise create.
      {"StopCodeEndsTheRunBeforeTransfers",
       [](TProfile& p) {
         Method(p, smvUpdateRemote);
         p.StopSyncCodes = "421;550;40450";
       },
       [](Env& e) {
         e.PutLocal("a.txt", "a");
         std::filesystem::remove_all(e.remote);
       },
       {{nullptr, {{"a.txt", "a"}}, {}, 2}}},

      {"MissingRemoteRootStopsTwoWayOnLaterRuns",
       [](TProfile& p) { Method(p, smvBiSync); },
       [](Env& e) { e.PutLocal("precious.txt", "p"); },
       {{nullptr, {{"precious.txt", "p"}}, {{"precious.txt", "p"}}},
        // The whole remote folder vanished (an unmounted disk on the
        // server): a two-way sync must not take that for deletions.
        {[](Env& e) { std::filesystem::remove_all(e.remote); }, {{"precious.txt", "p"}}, {}, 2}}},

      {"FirstUploadMakesMissingRemoteParents",
       [](TProfile& p) {
         Method(p, smvUpdateRemote);
         p.Folders->Items[0]->RemotePath += "/backups/laptop";
       },
       [](Env& e) {
         e.PutLocal("a.txt", "a");
         e.PutLocal("sub/b.txt", "b");
       },
       {{nullptr,
         {{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}},
         {{"backups/", ""},
          {"backups/laptop/", ""},
          {"backups/laptop/a.txt", "a"},
          {"backups/laptop/sub/", ""},
          {"backups/laptop/sub/b.txt", "b"}}}}},

      // A download from a folder that is not there must not pass for a run
      // that found nothing to fetch.
      {"DownloadStopsWhenTheRemoteRootIsMissing",
       [](TProfile& p) { Method(p, smvUpdateLocal); },
       [](Env& e) {
         e.PutLocal("mine.txt", "mine");
         std::filesystem::remove_all(e.remote);
       },
       {{nullptr, {{"mine.txt", "mine"}}, {}, 2, {}, false, "Unable to list the remote folder"}}},

      // A vanished local folder is not made again as an empty one, which
      // would empty the server's folder.
      {"UploadDeleteStopsWhenTheLocalRootIsMissing",
       [](TProfile& p) { Method(p, smvUpdateRemoteDelete); },
       [](Env& e) { e.PutLocal("a.txt", "a"); },
       {{nullptr, {{"a.txt", "a"}}, {{"a.txt", "a"}}},
        {[](Env& e) { e.DelLocal(""); }, {}, {{"a.txt", "a"}}, 2, {}, false, "does not exist"}}},

      {"TwoWayStopsWhenTheLocalRootIsMissingOnLaterRuns",
       [](TProfile& p) { Method(p, smvBiSync); },
       [](Env& e) { e.PutRemote("r.txt", "r"); },
       {{nullptr, {{"r.txt", "r"}}, {{"r.txt", "r"}}},
        {[](Env& e) { e.DelLocal(""); }, {}, {{"r.txt", "r"}}, 2, {}, false, "does not exist"}}},

      // A filter never deletes: the server's copy of a local file that the
      // size filter leaves out is not taken for a file deleted locally.
      {"SizeFilterNeverDeletesTheServerCopy",
       [](TProfile& p) {
         Method(p, smvUpdateRemoteDelete);
         p.Exclude->ExcludeFileSizeGreater = true;
         p.Exclude->FileSizeGreater = 1;
       },
       [](Env& e) {
         e.PutLocal("big.bin", std::string(5000, 'b'));
         e.PutRemote("big.bin", "server copy");
         e.PutLocal("small.txt", "s");
       },
       {{nullptr,
         {{"big.bin", std::string(5000, 'b')}, {"small.txt", "s"}},
         {{"big.bin", "server copy"}, {"small.txt", "s"}}}}},

      // Nor overwrites: a server file that the time filter leaves out does
      // not replace its local copy.
      {"ServerTimeFilterKeepsTheLocalCopy",
       [](TProfile& p) {
         Method(p, smvUpdateLocalDelete);
         p.Exclude->TimeExclusionType = ttDays;
         p.Exclude->TimeExclusionValue = 1;
         p.Exclude->TimeExclusionOption = toOlderThan;
       },
       [](Env& e) {
         e.PutRemote("old.txt", "server, old");
         e.PutLocal("old.txt", "local, new");
         TouchNow(e.local + "old.txt");
         e.PutRemote("fresh.txt", "fresh");
         TouchNow(e.remote + "fresh.txt");
       },
       {{nullptr,
         {{"old.txt", "local, new"}, {"fresh.txt", "fresh"}},
         {{"old.txt", "server, old"}, {"fresh.txt", "fresh"}}}}},

      {"DotFilesAreOrdinaryContent",
       [](TProfile& p) { Method(p, smvUpdateRemoteDelete); },
       [](Env& e) {
         e.PutLocal(".htaccess", "deny");
         e.PutLocal(".well-known/x.txt", "x");
       },
       {{nullptr,
         {{".htaccess", "deny"}, {".well-known/", ""}, {".well-known/x.txt", "x"}},
         {{".htaccess", "deny"}, {".well-known/", ""}, {".well-known/x.txt", "x"}}}}},

      {"HiddenExclusionSparesTheServersDotFiles",
       [](TProfile& p) {
         Method(p, smvUpdateRemoteDelete);
         p.Exclude->ExcludeHiddenFiles = true;
       },
       [](Env& e) {
         e.PutLocal(".env", "local");
         e.PutRemote(".env", "server");
         e.PutRemote(".cache/c", "c");
         e.PutLocal("a.txt", "a");
       },
       {{nullptr,
         {{".env", "local"}, {"a.txt", "a"}},
         {{".env", "server"}, {".cache/", ""}, {".cache/c", "c"}, {"a.txt", "a"}}}}},

      {"DownloadSkipsFilesPresentOnBothSidesWhenAsked",
       [](TProfile& p) {
         Method(p, smvUpdateLocal);
         p.Exclude->ExcludeBothSideFiles = true;
       },
       [](Env& e) {
         e.PutRemote("both.txt", "server");
         e.PutLocal("both.txt", "mine");
         e.PutRemote("new.txt", "new");
       },
       {{nullptr,
         {{"both.txt", "mine"}, {"new.txt", "new"}},
         {{"both.txt", "server"}, {"new.txt", "new"}}}}},

      // Two server files that would both be written to one local name: both
      // stay where they are, and so does the local file of that name.
      // A converted name pairs with the server's name in another case on
      // every later run: nothing is fetched again, nothing deleted.
      {"DownloadNameConversionPairsAcrossRuns",
       [](TProfile& p) {
         Method(p, smvUpdateLocalDelete);
         p.PostRenameLocal->Enabled = true;
         p.PostRenameLocal->ConversionType = ncLowercase;
       },
       [](Env& e) { e.PutRemote("Report.TXT", "r"); },
       {{nullptr, {{"report.txt", "r"}}, {{"Report.TXT", "r"}}},
        {nullptr, {{"report.txt", "r"}}, {{"Report.TXT", "r"}}, 0, {}, true},
        {[](Env& e) { e.PutRemote("Report.TXT", "r2"); },
         {{"report.txt", "r2"}},
         {{"Report.TXT", "r2"}}}}},

      {"NameCollisionsDeleteNothing",
       [](TProfile& p) {
         Method(p, smvUpdateLocalDelete);
         p.PostRenameLocal->Enabled = true;
         p.PostRenameLocal->ConversionType = ncLowercase;
       },
       [](Env& e) {
         e.PutRemote("A.txt", "upper");
         e.PutRemote("a.txt", "lower");
         e.PutRemote("b.txt", "b");
         e.PutLocal("a.txt", "mine");
       },
       {{nullptr,
         {{"a.txt", "mine"}, {"b.txt", "b"}},
         {{"A.txt", "upper"}, {"a.txt", "lower"}, {"b.txt", "b"}},
         1,
         {},
         false,
         "Name collision: \"A.txt\", \"a.txt\""}}},

      {"ChecksumRuleWithXcrc",
       [](TProfile& p) {
         Method(p, smvUpdateRemote);
         p.ComparisonRule = crFileCRC;
       },
       [](Env& e) {
         e.PutLocal("same.txt", "identical");
         e.PutRemote("same.txt", "identical");
         e.PutLocal("diff.txt", "local");
         e.PutRemote("diff.txt", "remote");
       },
       {{nullptr,
         {{"same.txt", "identical"}, {"diff.txt", "local"}},
         {{"same.txt", "identical"}, {"diff.txt", "local"}}}},
       {Proto::kFtp},
       "needs XCRC, which only ProFTPD offers"},

      // Under the size rule the snapshot must hold the server's size of
      // every file sent, or the next run takes the upload for a change on
      // the server and fetches the file back.
      {"SizeRuleTwoWayIsQuietAfterTheFirstRun",
       [](TProfile& p) {
         Method(p, smvBiSync);
         p.ComparisonRule = crFileSize;
       },
       [](Env& e) {
         e.PutLocal("l.txt", "local only");
         e.PutLocal("sub/deep.txt", "deep local");
         e.PutRemote("r.txt", "remote only!");
         e.PutLocal("both.txt", "same");
         e.PutRemote("both.txt", "same");
         e.PutLocal("diff.txt", "local version");
         e.PutRemote("diff.txt", "remote");
       },
       {{nullptr, MergedTree(), MergedTree()},
        {nullptr, MergedTree(), MergedTree(), 0, {}, true},
        {nullptr, MergedTree(), MergedTree(), 0, {}, true}}},

      // A server folder emptied behind the profile's back: the run stops
      // before deleting every local copy, until the user allows it once.
      {"MassDeletionStopsUntilAllowedForOneRun",
       [](TProfile& p) { Method(p, smvUpdateLocalDelete); },
       [](Env& e) { PutNumberedRemote(e, 0, 20); },
       {{nullptr, NumberedFiles(0, 20), NumberedFiles(0, 20)},
        {[](Env& e) { DelNumberedRemote(e, 0, 20); }, NumberedFiles(0, 20), {}, 2},
        {nullptr, NumberedFiles(0, 20), {}, 2},
        {nullptr, {}, {}, 0, {"/allowdeletions=1"}}}},

      {"MassDeletionLetsAQuarterThrough",
       [](TProfile& p) { Method(p, smvUpdateLocalDelete); },
       [](Env& e) { PutNumberedRemote(e, 0, 20); },
       {{nullptr, NumberedFiles(0, 20), NumberedFiles(0, 20)},
        {[](Env& e) { DelNumberedRemote(e, 0, 5); }, NumberedFiles(5, 20), NumberedFiles(5, 20)}}},
      // Names that differ only in case are different files on both servers'
      // file systems and on ours.
      {"CaseVariantsAllDownloaded",
       [](TProfile& p) { Method(p, smvUpdateLocal); },
       [](Env& e) {
         e.PutRemote("Readme.txt", "capital");
         e.PutRemote("readme.txt", "lower");
         e.PutRemote("README.TXT", "all caps");
       },
       {{nullptr, Readmes("capital", "lower", "all caps"), Readmes("capital", "lower", "all caps")},
        {[](Env& e) { e.PutRemote("readme.txt", "lower 2"); },
         Readmes("capital", "lower 2", "all caps"), Readmes("capital", "lower 2", "all caps")}}},

      {"CaseVariantsAllUploaded",
       [](TProfile& p) { Method(p, smvUpdateRemote); },
       [](Env& e) {
         e.PutLocal("Readme.txt", "capital");
         e.PutLocal("readme.txt", "lower");
         e.PutLocal("README.TXT", "all caps");
       },
       {{nullptr, Readmes("capital", "lower", "all caps"), Readmes("capital", "lower", "all caps")},
        {[](Env& e) { e.PutLocal("README.TXT", "all caps 2"); },
         Readmes("capital", "lower", "all caps 2"), Readmes("capital", "lower", "all caps 2")}}},

      // Each run must leave all three on both sides; a change or a deletion
      // of one goes to that one only.
      {"CaseVariantsTwoWayStayApart",
       [](TProfile& p) { Method(p, smvBiSync); },
       [](Env& e) {
         e.PutLocal("Readme.txt", "capital");
         e.PutRemote("readme.txt", "lower");
         e.PutLocal("README.TXT", "all caps");
       },
       {{nullptr, Readmes("capital", "lower", "all caps"), Readmes("capital", "lower", "all caps")},
        {nullptr, Readmes("capital", "lower", "all caps"), Readmes("capital", "lower", "all caps")},
        {[](Env& e) {
           e.PutRemote("readme.txt", "lower 2");
           e.PutLocal("README.TXT", "all caps 2");
         },
         Readmes("capital", "lower 2", "all caps 2"), Readmes("capital", "lower 2", "all caps 2")},
        {[](Env& e) { e.DelLocal("Readme.txt"); },
         {{"readme.txt", "lower 2"}, {"README.TXT", "all caps 2"}},
         {{"readme.txt", "lower 2"}, {"README.TXT", "all caps 2"}}}}},

      // A snapshot of the earlier key rule is no evidence of deletions: the
      // run after it acts as a first run and restores the file deleted here,
      // and its own snapshot is trusted again by the run after it.
      {"TwoWayTakesALowerCasedSnapshotForAFirstRun",
       [](TProfile& p) { Method(p, smvBiSync); },
       [](Env& e) {
         e.PutLocal("readme.txt", "lower");
         e.PutRemote("Readme.txt", "capital");
       },
       {{nullptr,
         {{"Readme.txt", "capital"}, {"readme.txt", "lower"}},
         {{"Readme.txt", "capital"}, {"readme.txt", "lower"}}},
        {[](Env& e) {
           MarkSnapshotAsLowerCasedKeys(e);
           e.DelLocal("readme.txt");
           e.DelRemote("Readme.txt");
         },
         {{"Readme.txt", "capital"}, {"readme.txt", "lower"}},
         {{"Readme.txt", "capital"}, {"readme.txt", "lower"}}},
        {[](Env& e) { e.DelLocal("readme.txt"); },
         {{"Readme.txt", "capital"}},
         {{"Readme.txt", "capital"}}}}},

      LeftoverScenario("LeftoversGoAfterUpload", smvUpdateRemote, {{"b.txt", "b"}},
                       {{"a.txt", "a"}, {"b.txt", "b"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"b.txt", "b2"}, {"sub/", ""}},
                       {{"a.txt", "a2"}, {"b.txt", "b2"}, {"sub/", ""}, {"sub/s.txt", "s"}}),
      LeftoverScenario("LeftoversGoAfterUploadWithDeletion", smvUpdateRemoteDelete,
                       {{"b.txt", "b"}}, {{"b.txt", "b"}}, {{"b.txt", "b2"}, {"sub/", ""}},
                       {{"b.txt", "b2"}, {"sub/", ""}}),
      LeftoverScenario("LeftoversGoAfterDownload", smvUpdateLocal,
                       {{"a.txt", "a"}, {"b.txt", "b"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a2"}, {"b.txt", "b2"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a2"}, {"sub/", ""}, {"sub/s.txt", "s"}}),
      LeftoverScenario("LeftoversGoAfterDownloadWithDeletion", smvUpdateLocalDelete,
                       {{"a.txt", "a"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a2"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a2"}, {"sub/", ""}, {"sub/s.txt", "s"}}),
      LeftoverScenario("LeftoversGoAfterTwoWay", smvBiSync,
                       {{"a.txt", "a"}, {"b.txt", "b"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a"}, {"b.txt", "b"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a2"}, {"b.txt", "b2"}, {"sub/", ""}, {"sub/s.txt", "s"}},
                       {{"a.txt", "a2"}, {"b.txt", "b2"}, {"sub/", ""}, {"sub/s.txt", "s"}}),
  };
  return kScenarios;
}

// ---------------------------------------------------------------- runs

TEST_P(RunnerScenario, BothTreesEndAsExpected) {
  const auto [proto, storage, index] = GetParam();
  const Scenario& sc = Scenarios()[index];
  const bool saving = storage == Storage::kSavingMemory;
  if (!sc.only.empty() && std::find(sc.only.begin(), sc.only.end(), proto) == sc.only.end())
    GTEST_SKIP() << sc.only_why;
  RunnerSetup setup;
  // Distinct names and identifiers keep the remote folders and the runners'
  // markers of the variants apart when the cases run in parallel.
  const int id = proto == Proto::kVsftpd
                     ? 7000 + int(index) * 2 + (saving ? 1 : 0)
                     : 1000 + int(index) * 4 + (proto == Proto::kSftp) + (saving ? 2 : 0);
  TW_INIT_RUNNER(setup, proto,
                 std::string(sc.name) + "-" + ProtoName(proto) + (saving ? "-SM" : ""),
                 std::to_string(id), sc.unprivileged);
  setup.profile->SavingMemory = saving;
  sc.configure(*setup.profile);
  ASSERT_TRUE(setup.Save());
  Env& env = setup.env;
  sc.setup(env);
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& step = sc.steps[i];
    if (step.change) step.change(env);
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const Stamps local_before = ReadStamps(setup.local);
    const Stamps remote_before = ReadStamps(setup.remote_fs);
    EXPECT_EQ(RunRunner(setup.profile->ID, 3, {}, step.args), step.exit_code);
    if (step.nothing_moves) {
      EXPECT_EQ(ReadStamps(setup.local), local_before) << "a local file was written";
      EXPECT_EQ(ReadStamps(setup.remote_fs), remote_before) << "a server file was written";
    }
    Tree l = ReadTree(setup.local), r = ReadTree(setup.remote_fs);
    EXPECT_EQ(l, step.local) << "local after run " << i + 1 << ":\n"
                             << Show(l) << "expected:\n"
                             << Show(step.local);
    EXPECT_EQ(r, step.remote) << "remote after run " << i + 1 << ":\n"
                              << Show(r) << "expected:\n"
                              << Show(step.remote);
    if (step.log_has) {
      const std::string log = ReadRunLog(setup);
      EXPECT_NE(log.find(step.log_has), std::string::npos) << log;
    }
    if (HasFailure()) {
      // What the runs said is what tells an engine fault from a server's.
      ADD_FAILURE() << "run log:\n" << ReadRunLog(setup);
      break;
    }
  }
}

// Without a usable temporary folder the items' overflow database cannot be
// made: the run ends with a run error instead of a crash, and sends nothing.
TEST(RunnerSavingMemory, UnusableTemporaryFolderIsARunError) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "SavingMemoryWithoutTemp", "1100");
  setup.profile->SavingMemory = true;
  setup.profile->SyncMethod.Value = smvBiSync;
  ASSERT_TRUE(setup.Save());
  setup.env.PutLocal("a.txt", "a");
  setup.env.PutRemote("r.txt", "r");
  EXPECT_EQ(RunRunner(setup.profile->ID, 3, {"TMPDIR=" + setup.scratch.path() + "missing"}), 2);
  EXPECT_EQ(ReadTree(setup.local), (Tree{{"a.txt", "a"}}));
  EXPECT_EQ(ReadTree(setup.remote_fs), (Tree{{"r.txt", "r"}}));
}

// The stopped run says why in its log, and a preview of the same state is
// not stopped: it only shows the deletions.
TEST(RunnerMassDeletion, ThePreviewShowsAndTheRunLogsWhyItStopped) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "MassDeletionLog", "1110");
  setup.profile->SyncMethod.Value = smvUpdateLocalDelete;
  ASSERT_TRUE(setup.Save());
  PutNumberedRemote(setup.env, 0, 12);
  ASSERT_EQ(RunRunner(setup.profile->ID, 3), 0);
  DelNumberedRemote(setup.env, 0, 12);

  EXPECT_EQ(RunRunner(setup.profile->ID, 0), 0);
  EXPECT_EQ(ReadTree(setup.local), NumberedFiles(0, 12));
  EXPECT_EQ(RunRunner(setup.profile->ID, 3), 2);
  EXPECT_EQ(ReadTree(setup.local), NumberedFiles(0, 12));
  const std::string log = ReadRunLog(setup);
  EXPECT_NE(
      log.find("Mass deletion stopped: 12 of 12 local files would be deleted (more than 50 %)"),
      std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerScenario,
    ::testing::Combine(::testing::Values(Proto::kFtp, Proto::kSftp, Proto::kVsftpd),
                       ::testing::Values(Storage::kInMemory, Storage::kSavingMemory),
                       ::testing::Range<size_t>(0, Scenarios().size())),
    [](const ::testing::TestParamInfo<ScenarioParam>& info) {
      return std::string(ProtoName(std::get<0>(info.param))) + "_" +
             (std::get<1>(info.param) == Storage::kSavingMemory ? "SavingMemory_" : "") +
             Scenarios()[std::get<2>(info.param)].name;
    });

}  // namespace tw::test
