// Action building: the rule set of every sync method as tables of item
// state x snapshot state x options -> action, the shared-root checks, and
// the filtering and counting that decide what the queue executes.
#include "engine/comparison.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/filters.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "engine/snapshot.h"
#include "platform/paths.h"
#include "profile_run_test_access.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using Access = TProfileRunTestAccess;

// State of one side now, relative to what the snapshot recorded.
// kCopied: changed, and given the other side's copy (same size, checksum and
// time); kLookalike: changed to the same size at another time.
enum TSide { kAbsent, kSame, kChanged, kTouched /* time only */, kCopied, kLookalike };

// Options of a case, as bits.
enum : uint32_t {
  // Bits combine with |. kDir, kTemp, kNoCRCs and kRemoteLast shape the item in MakeItem; the
  // others set the profile or the snapshot file in Configure.
  kAlways = 1 << 0,
  kOnce = 1 << 1,
  kOverwrite = 1 << 2,
  kNoDel = 1 << 3,
  kFast = 1 << 4,
  kDir = 1 << 5,
  kTemp = 1 << 6,
  // Has an effect only on a recorded item, since an unrecorded one gets recorded checksums of 0
  // anyway.
  kNoCRCs = 1 << 7,    // recorded, but without checksums
  kFirstRun = 1 << 8,  // no snapshot file at all
  kNoLocalTimePost = 1 << 9,
  kMark = 1 << 10,        // MarkAsUnchanged
  // Read only when the case is not recorded: it then replaces the recorded remote time of -1 with
  // kT0.
  kRemoteLast = 1 << 11,  // FastSync: snapshot knows the remote side
};

// Times count in days, so the fraction .25 is 06:00.
constexpr TDateTime kT0 = 46000.25;  // a date in 2025, UTC
constexpr TDateTime kHour = 1.0 / 24;
constexpr TDateTime kSecond = 1.0 / 86400;

// One row of a rule table: the state of both sides, whether the snapshot knows the item, and the
// result. `expect` is compared as a whole mask, so a conflict row has to name the choice, the
// conflict flag and the direction. The trailing fields have defaults; a row that sets `rule` has
// to spell out `excluded` before it.
struct TCase {
  const char* name;
  TSide local;
  TSide remote;
  bool recorded;
  uint32_t opts;
  uint32_t expect;
  bool excluded = false;
  TComparisonRule rule = crFileTime;
  // Because the recorded local time moves along, an offset alone does not make the local side look
  // edited; it only opens a gap between the local and the remote time. kCopied and kLookalike
  // ignore it, as their times start from kT0.
  double local_offset_s = 0;  // shifts the local time now and at the last sync
};

// Holds a real run over a temporary tracking folder. A table row passes through Configure, which
// sets the profile and writes or removes the snapshot file, then MakeItem, which builds the item
// in memory, and then Decide. No queue or server takes part at this level.
class ComparisonTest : public ::testing::Test {
 protected:
  ComparisonTest() {
    profile_.ID = "0042";
    profile_.Name = "Docs";
    // The tests go on changing profile_ after this line and expect the run to act on the new
    // values.
    run_ = std::make_unique<TProfileRun>(profile_, tracking_.path());
  }

  // Sets each option it handles on every call, on or off, so nothing leaks from one table row into
  // the next. ConflictAction and the offset of the time post action are left alone; tests that
  // need them set them once and rely on their surviving this call.
  void Configure(TSyncMethodValue method, const TCase& c) {
    profile_.SyncMethod.Value = method;
    profile_.SyncMethod.FastSync = c.opts & kFast;
    profile_.SyncMethod.TwoWayNoDel = c.opts & kNoDel;
    profile_.AlwaysSync = c.opts & kAlways;
    profile_.SyncOnce = c.opts & kOnce;
    profile_.OverwriteTarget = c.opts & kOverwrite;
    profile_.MarkAsUnchanged = c.opts & kMark;
    profile_.ComparisonRule = c.rule;
    // The flag is negative, so the post action is on unless a row turns it off. Download rows
    // depend on this: with it on, a gap between local and remote time is itself a reason to fetch
    // the file.
    profile_.PostUpdateLocalTime->Enabled = !(c.opts & kNoLocalTimePost);
    if (c.opts & kFirstRun) {
      // An earlier row may have written the file, so a first run has to remove it. This differs
      // from a row that is merely not recorded: there the snapshot file exists and lacks the item.
      DeleteFile(run_->Snapshot().LivePath());
    } else {
      // A snapshot of an earlier sync, holding nothing but its marker.
      run_->Snapshot().BeginAdd(std::vector<TProfileNotify*>{});
      ASSERT_TRUE(run_->Snapshot().EndAdd());
    }
  }

  // An item as listing and the snapshot leave it: current values of both
  // sides and the recorded ones (or "not recorded", which the snapshot gives
  // as -1 times, current sizes and no checksums).
  std::unique_ptr<TProfileNotify> MakeItem(const TCase& c) {
    // NewItem hands out a raw pointer; the unique_ptr takes it over at once.
    std::unique_ptr<TProfileNotify> item(Access::NewItem(*run_));
    // The name is all that marks a leftover: nothing else on the item differs from an ordinary
    // file.
    const std::string name = (c.opts & kTemp) ? "report.doc.tidewell_buffer" : "report.doc";
    item->SetLocalPath(tracking_.path() + "local/" + name);
    item->SetRemotePath("/remote/" + name);
    item->SetIsDirectory(c.opts & kDir);
    // Only the local side is shifted, both here and in the recorded value below. With an offset of
    // 5, local now and local recorded are both kT0 + 5 s while the remote stays at kT0.
    const TDateTime lt = kT0 + c.local_offset_s * kSecond;
    // Fills one side, starting from the unchanged values (100 bytes, checksum 11) and overriding
    // them by state, then for a folder, then for absence. The order matters: absence comes last,
    // so a missing folder ends with time -1 and not with the 0 of an existing one.
    auto fill = [&](TSide s, bool local) {
      TDateTime time = local ? lt : kT0;
      int64_t size = 100;
      int64_t crc = 11;
      // Two changed sides share the time kT0 + 1 h but differ in size, 120 against 130, and in
      // checksum, 12 against 13. That difference keeps "both changed" a real conflict instead of
      // equal edits.
      if (s == kChanged) {
        time += kHour;
        size = local ? 120 : 130;
        crc = local ? 12 : 13;
      } else if (s == kTouched) {
        // Size and checksum stay at 100 and 11, so a touched file counts as changed by time but
        // not by size or checksum.
        time += kHour;
      } else if (s == kCopied || s == kLookalike) {
        // Both sides start from kT0 here, so two kCopied sides agree in time, size and checksum.
        // kLookalike has the same 120 bytes, but its time is an hour later and its checksum is 14.
        time = kT0 + (s == kCopied ? kHour : 2 * kHour);
        size = 120;
        crc = s == kCopied ? 12 : 14;
      }
      // Folders have time 0 and size 0 now and in the record, so those two values cannot show a
      // change; of a folder only presence or absence does.
      if (c.opts & kDir) {
        time = 0;
        size = 0;
      }
      // A time of -1 is what says "not there"; size and checksum are cleared to go with it.
      if (s == kAbsent) {
        time = -1;
        size = 0;
        crc = 0;
      }
      if (local) {
        item->SetLocalModified(time);
        item->SetLocalSize(size);
        item->SetLocalCRC(crc);
      } else {
        item->SetRemoteModified(time);
        item->SetRemoteSize(size);
        item->SetRemoteCRC(crc);
      }
    };
    fill(c.local, true);
    fill(c.remote, false);
    if (c.recorded) {
      // The recorded values are those of kSame, so "unchanged" means equal to them. With kNoCRCs
      // the checksums are 0, which the checksum rule takes as not stored.
      const bool dir = c.opts & kDir;
      item->SetLastLocalModified(dir ? 0 : lt);
      item->SetLastRemoteModified(dir ? 0 : kT0);
      item->SetLastLocalSize(dir ? 0 : 100);
      item->SetLastRemoteSize(dir ? 0 : 100);
      item->SetLastLocalCRC((c.opts & kNoCRCs) ? 0 : 11);
      item->SetLastRemoteCRC((c.opts & kNoCRCs) ? 0 : 11);
    } else {
      // Recorded sizes repeat the current ones, so a size comparison with the record finds no
      // change; the -1 times are what tell that the item was never synced.
      item->SetLastLocalModified(-1);
      item->SetLastRemoteModified((c.opts & kRemoteLast) ? kT0 : -1);
      item->SetLastLocalSize(item->GetLocalSize());
      item->SetLastRemoteSize(item->GetRemoteSize());
      item->SetLastLocalCRC(0);
      item->SetLastRemoteCRC(0);
    }
    return item;
  }

  // Uses EXPECT, so one failing row does not hide the rows after it; the row's name identifies it.
  // Each row gets a new item, while the run and the profile are shared and set anew by Configure.
  void CheckTable(TSyncMethodValue method, const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
      Configure(method, c);
      std::unique_ptr<TProfileNotify> item = MakeItem(c);
      // The item is passed directly and never enters the queue, so checks across roots and filters
      // have no say here.
      const TDecision decision = Decide(*item, profile_, *run_);
      EXPECT_EQ(decision.action, c.expect) << c.name;
      EXPECT_EQ(decision.exclude, c.excluded) << c.name;
    }
  }

  // Members are destroyed in reverse order: the run goes first, while the profile it was built
  // from and the folder it writes to still exist.
  test::ScopedConfigDir config_;
  test::TempDir tracking_;
  TProfile profile_;
  std::unique_ptr<TProfileRun> run_;
};

// The CA_SKIP part is the profile's own choice, which the rule tables leave at its default. The
// direction comes from the method: up for both upload methods, down for both download methods and
// for two-way.
constexpr uint32_t kConflictUp = CA_SKIP | AC_CONFLICT | AC_UPDATE_REMOTE;
constexpr uint32_t kConflictDown = CA_SKIP | AC_CONFLICT | AC_UPDATE_LOCAL;

// The local side rules. A change on the server alone is skipped unless kOverwrite is set, and
// kAlways uploads even a file that is equal on both sides. kOnce looks at the local change when
// the server lacks a recorded file: unchanged, the deletion there is respected; changed, the file
// is added again.
TEST_F(ComparisonTest, UploadRules) {
  // Under the checksum rule a record without checksums is as good as none. With the remote
  // changed, that row compares the sides themselves, 11 against 13, and uploads, while "remote
  // changed" under the time rule has a usable record and skips. "First run, equal checksums" skips
  // although the times are an hour apart.
  CheckTable(
      smvUpdateRemote,
      {
          {"leftover on both sides", kSame, kSame, true, kTemp, AC_NONE, true},
          {"leftover locally", kSame, kAbsent, true, kTemp, AC_DELETE_LOCAL},
          {"leftover on the server", kAbsent, kSame, true, kTemp, AC_DELETE_REMOTE},
          {"folder on both sides", kSame, kSame, true, kDir, AC_SKIP},
          {"always sync", kSame, kSame, true, kAlways, AC_UPDATE_REMOTE},
          {"first run, equal size", kSame, kSame, false, 0, AC_SKIP},
          {"first run, other size", kChanged, kSame, false, 0, AC_UPDATE_REMOTE},
          {"first run, equal checksums", kSame, kTouched, false, 0, AC_SKIP, false, crFileCRC},
          {"first run, other checksums", kChanged, kSame, false, 0, AC_UPDATE_REMOTE, false,
           crFileCRC},
          {"recorded but no checksums", kSame, kChanged, true, kNoCRCs, AC_UPDATE_REMOTE, false,
           crFileCRC},
          {"both changed", kChanged, kChanged, true, 0, kConflictUp},
          {"local changed", kChanged, kSame, true, 0, AC_UPDATE_REMOTE},
          {"touched, time rule", kTouched, kSame, true, 0, AC_UPDATE_REMOTE},
          {"touched, size rule", kTouched, kSame, true, 0, AC_SKIP, false, crFileSize},
          {"remote changed", kSame, kChanged, true, 0, AC_SKIP},
          {"remote changed, overwrite", kSame, kChanged, true, kOverwrite, AC_UPDATE_REMOTE},
          {"local only", kSame, kAbsent, false, 0, AC_ADD_REMOTE},
          {"sync once, deleted on server, unchanged", kSame, kAbsent, true, kOnce, AC_SKIP},
          {"sync once, deleted on server, changed", kChanged, kAbsent, true, kOnce, AC_ADD_REMOTE},
          {"sync once, never synced", kSame, kAbsent, false, kOnce, AC_ADD_REMOTE},
      });
}

// Fast sync works without a remote listing, which is why the remote side is kAbsent in most rows:
// the decision rests on the local file against the snapshot. So "local changed" gives an update
// and not an add, although the remote time is -1. A first run and a marking run have nothing to
// lean on in the snapshot or are about both sides, and follow the plain upload rules.
TEST_F(ComparisonTest, FastUploadRules) {
  CheckTable(
      smvUpdateRemote,
      {
          {"leftover", kSame, kAbsent, false, kFast | kTemp, AC_DELETE_LOCAL},
          {"first run follows the plain rules", kSame, kSame, false, kFast | kFirstRun, AC_SKIP},
          {"marking follows the plain rules", kChanged, kChanged, true, kFast | kMark, kConflictUp},
          {"not recorded", kSame, kAbsent, false, kFast, AC_ADD_REMOTE},
          {"local changed", kChanged, kAbsent, true, kFast, AC_UPDATE_REMOTE},
          {"folder changed", kTouched, kAbsent, true, kFast | kDir, AC_SKIP},
          {"always sync", kSame, kAbsent, true, kFast | kAlways, AC_UPDATE_REMOTE},
          {"unchanged", kSame, kAbsent, true, kFast, AC_SKIP},
      });
  // Without a listing the snapshot says whether the server has the file.
  TCase c{"remote known from snapshot", kSame, kAbsent, false, kFast | kRemoteLast, 0};
  // The item's remote time is -1, so a positive answer can only come from the recorded kT0. The 0
  // in `expect` is not looked at, because no decision is made.
  Configure(smvUpdateRemote, c);
  EXPECT_TRUE(MakeItem(c)->RemoteExists());
}

// The server mirrors the local side, so a file found only there is deleted whether or not the
// snapshot knows it. Two-way sync, in contrast, needs the record to tell a deletion from a new
// file. Leftovers on both sides are still excluded and not deleted.
TEST_F(ComparisonTest, UploadWithDeletionRules) {
  CheckTable(smvUpdateRemoteDelete,
             {
                 {"leftover on both sides", kSame, kSame, true, kTemp, AC_NONE, true},
                 {"leftover on the server", kAbsent, kSame, true, kTemp, AC_DELETE_REMOTE},
                 {"leftover locally", kSame, kAbsent, true, kTemp, AC_DELETE_LOCAL},
                 {"deleted locally", kAbsent, kSame, true, 0, AC_DELETE_REMOTE},
                 {"server only, never synced", kAbsent, kSame, false, 0, AC_DELETE_REMOTE},
                 {"folder", kSame, kSame, true, kDir, AC_SKIP},
                 {"always", kSame, kSame, true, kAlways, AC_UPDATE_REMOTE},
                 {"first run, equal", kSame, kSame, false, 0, AC_SKIP},
                 {"both changed", kChanged, kChanged, true, 0, kConflictUp},
                 {"local changed", kChanged, kSame, true, 0, AC_UPDATE_REMOTE},
                 {"remote changed, overwrite", kSame, kChanged, true, kOverwrite, AC_UPDATE_REMOTE},
                 {"unchanged", kSame, kSame, true, 0, AC_SKIP},
                 {"local only", kSame, kAbsent, false, 0, AC_ADD_REMOTE},
                 {"sync once, unchanged", kSame, kAbsent, true, kOnce, AC_SKIP},
             });
}

// The mirror image of the upload rules, except that an item the server lacks is excluded and not
// merely skipped. The leftover check has to come before that exclusion: "leftover locally" is also
// missing on the server, yet it must give AC_DELETE_LOCAL.
TEST_F(ComparisonTest, DownloadRules) {
  // In the rows with an offset neither side differs from its record, so an update can only come
  // from the gap between the two times. The gap counts in either direction from 3 s on: 2.9 s is
  // skipped, exactly 3 s is fetched. "Local changed" turns the post action off because its
  // one-hour gap would otherwise hide the rule it is meant to show.
  CheckTable(
      smvUpdateLocal,
      {
          {"server lacks it", kSame, kAbsent, true, 0, AC_NONE, true},
          {"leftover on both sides", kSame, kSame, true, kTemp, AC_NONE, true},
          {"leftover on the server", kAbsent, kSame, true, kTemp, AC_DELETE_REMOTE},
          {"leftover locally", kSame, kAbsent, true, kTemp, AC_DELETE_LOCAL},
          {"folder", kSame, kSame, true, kDir, AC_SKIP},
          {"always", kSame, kSame, true, kAlways, AC_UPDATE_LOCAL},
          {"first run, equal size", kSame, kSame, false, 0, AC_SKIP},
          {"first run, other size", kSame, kChanged, false, 0, AC_UPDATE_LOCAL},
          {"both changed", kChanged, kChanged, true, 0, kConflictDown},
          {"remote changed", kSame, kChanged, true, 0, AC_UPDATE_LOCAL},
          {"local changed, overwrite", kChanged, kSame, true, kOverwrite, AC_UPDATE_LOCAL},
          {"local changed", kChanged, kSame, true, kNoLocalTimePost, AC_SKIP},
          // Local and remote times are both UTC here; only their gap
          // counts when the download sets the local time.
          {"local copy 5 s off", kSame, kSame, true, 0, AC_UPDATE_LOCAL, false, crFileTime, 5},
          {"local copy 5 s behind", kSame, kSame, true, 0, AC_UPDATE_LOCAL, false, crFileTime, -5},
          {"local copy 2 s off", kSame, kSame, true, 0, AC_SKIP, false, crFileTime, 2},
          {"local copy 2.9 s off", kSame, kSame, true, 0, AC_SKIP, false, crFileTime, 2.9},
          {"local copy exactly 3 s off", kSame, kSame, true, 0, AC_UPDATE_LOCAL, false, crFileTime,
           3},
          {"5 s off without the time post action", kSame, kSame, true, kNoLocalTimePost, AC_SKIP,
           false, crFileTime, 5},
          {"server only", kAbsent, kSame, false, 0, AC_ADD_LOCAL},
          {"sync once, deleted locally, unchanged", kAbsent, kSame, true, kOnce, AC_SKIP},
          {"sync once, deleted locally, changed", kAbsent, kChanged, true, kOnce, AC_ADD_LOCAL},
      });
  // An item the server lacks skips everything after its exclusion.
  TCase c{"", kSame, kAbsent, true, 0, 0};
  // CheckTable compares only the action and the exclusion, so the early exit needs its own check.
  // Configure has to run first to select the plain download method.
  Configure(smvUpdateLocal, c);
  auto item = MakeItem(c);
  EXPECT_TRUE(Decide(*item, profile_, *run_).excluded_early);
}

// Here an item missing on the server leads to AC_DELETE_LOCAL, even one that was never synced,
// where the plain download method excludes it. The conflict direction stays down, as in the plain
// method.
TEST_F(ComparisonTest, DownloadWithDeletionRules) {
  CheckTable(smvUpdateLocalDelete,
             {
                 {"leftover on both sides", kSame, kSame, true, kTemp, AC_NONE, true},
                 {"leftover locally", kSame, kAbsent, true, kTemp, AC_DELETE_LOCAL},
                 {"leftover on the server", kAbsent, kSame, true, kTemp, AC_DELETE_REMOTE},
                 {"deleted on the server", kSame, kAbsent, true, 0, AC_DELETE_LOCAL},
                 {"local only, never synced", kSame, kAbsent, false, 0, AC_DELETE_LOCAL},
                 {"folder", kSame, kSame, true, kDir, AC_SKIP},
                 {"always", kSame, kSame, true, kAlways, AC_UPDATE_LOCAL},
                 {"first run, equal", kSame, kSame, false, 0, AC_SKIP},
                 {"both changed", kChanged, kChanged, true, 0, kConflictDown},
                 {"remote changed", kSame, kChanged, true, 0, AC_UPDATE_LOCAL},
                 {"local changed, overwrite", kChanged, kSame, true, kOverwrite, AC_UPDATE_LOCAL},
                 {"unchanged", kSame, kSame, true, 0, AC_SKIP},
                 {"server only", kAbsent, kSame, false, 0, AC_ADD_LOCAL},
                 {"sync once, unchanged", kAbsent, kSame, true, kOnce, AC_SKIP},
             });
}

// The record decides what a one-sided file means: recorded, it was deleted on the other side and
// the deletion is carried over; not recorded, it is new and gets copied. kNoDel turns such
// deletions into AC_SKIP but still lets leftovers be removed.
TEST_F(ComparisonTest, TwoWayRules) {
  // When both sides exist but no usable record does, differing files go up. In "checksums missing,
  // both there" this holds even though the remote time is an hour later than the local one, so the
  // newer side does not win by itself.
  CheckTable(
      smvBiSync,
      {
          {"leftover on both sides", kSame, kSame, true, kTemp, AC_NONE, true},
          {"leftover, no deletion", kAbsent, kSame, true, kTemp | kNoDel, AC_DELETE_REMOTE},
          {"leftover on the server", kAbsent, kSame, true, kTemp, AC_DELETE_REMOTE},
          {"leftover locally", kSame, kAbsent, true, kTemp, AC_DELETE_LOCAL},
          {"deleted on the server", kSame, kAbsent, true, 0, AC_DELETE_LOCAL},
          {"deleted locally", kAbsent, kSame, true, 0, AC_DELETE_REMOTE},
          {"deleted locally, no deletion", kAbsent, kSame, true, kNoDel, AC_SKIP},
          {"deleted on the server, no deletion", kSame, kAbsent, true, kNoDel, AC_SKIP},
          {"folder", kSame, kSame, true, kDir, AC_SKIP},
          {"both changed", kChanged, kChanged, true, 0, kConflictDown},
          {"local changed", kChanged, kSame, true, 0, AC_UPDATE_REMOTE},
          {"remote changed", kSame, kChanged, true, 0, AC_UPDATE_LOCAL},
          {"unchanged", kSame, kSame, true, 0, AC_SKIP},
          {"options play no part", kSame, kSame, true, kAlways | kOverwrite | kOnce, AC_SKIP},
          {"first run, local only", kSame, kAbsent, false, 0, AC_ADD_REMOTE},
          {"first run, server only", kAbsent, kSame, false, 0, AC_ADD_LOCAL},
          {"first run, folder", kSame, kSame, false, kDir, AC_SKIP},
          {"first run, equal size", kSame, kSame, false, 0, AC_SKIP},
          {"first run, other size", kChanged, kSame, false, 0, AC_UPDATE_REMOTE},
          // No stored checksums: the file counts as never synced, so
          // a one-sided file is copied, not deleted.
          {"checksums missing, server lacks it", kSame, kAbsent, true, kNoCRCs, AC_ADD_REMOTE,
           false, crFileCRC},
          {"checksums missing, both there", kSame, kChanged, true, kNoCRCs, AC_UPDATE_REMOTE, false,
           crFileCRC},
          {"checksums stored, server lacks it", kSame, kAbsent, true, 0, AC_DELETE_LOCAL, false,
           crFileCRC},
      });
}

// A time on 2025-12-09 (day 46000), UTC.
TDateTime At(int h, int m, int s) {
  // Taking 0.25 from kT0 gives midnight; At(17, 5, 34) then adds 61534 seconds. Equal arguments
  // give the identical value, so rows that expect an exact match can rely on it.
  return kT0 - 0.25 + (h * 3600 + m * 60 + s) * kSecond;
}

// A listing to the minute or the day cannot show the second the last run
// read back after its upload: the server copy counts as changed only when
// its unit changed. Shown on a two-way run with a local edit, where a false
// server change would turn the upload into a conflict.
TEST_F(ComparisonTest, RemoteTimesCountOnlyToTheirPrecision) {
  // What counts is the unit, not the distance. With a precision of 60, 17:05:34 and 17:05:00 lie
  // in the same minute, so only the local edit remains and the file goes up. 17:06:00 is just 26 s
  // from 17:05:34 but in another minute, so both sides count as changed. With 86400 the same holds
  // for days. Precisions of 1 and 0 compare the times exactly.
  const struct {
    const char* name;
    TDateTime last;
    TDateTime now;
    int32_t precision;
    uint32_t expect;
  } kCases[] = {
      {"read back to the second, listed to the minute", At(17, 5, 34), At(17, 5, 0), 60,
       AC_UPDATE_REMOTE},
      {"listed a minute later", At(17, 5, 34), At(17, 6, 0), 60, kConflictDown},
      {"listed a minute earlier", At(17, 5, 34), At(17, 4, 0), 60, kConflictDown},
      {"last second of the day", At(23, 59, 59), At(23, 59, 0), 60, AC_UPDATE_REMOTE},
      {"a hair below the listed minute", At(17, 5, 0) - 1e-12, At(17, 5, 0), 60, AC_UPDATE_REMOTE},
      {"older than six months, listed to the day", At(17, 5, 34), At(0, 0, 0), 86400,
       AC_UPDATE_REMOTE},
      {"listed the day before", At(0, 0, 1), At(0, 0, 0) - 1, 86400, kConflictDown},
      {"listed the day after", At(23, 59, 59), At(0, 0, 0) + 1, 86400, kConflictDown},
      {"a listing to the second compares exactly", At(17, 5, 34), At(17, 5, 0), 1, kConflictDown},
      {"unknown precision compares exactly", At(17, 5, 34), At(17, 5, 0), 0, kConflictDown},
      {"exact and equal", At(17, 5, 34), At(17, 5, 34), 1, AC_UPDATE_REMOTE},
  };
  for (const auto& k : kCases) {
    const TCase c{k.name, kChanged, kSame, true, 0, 0};
    Configure(smvBiSync, c);
    std::unique_ptr<TProfileNotify> item = MakeItem(c);
    // These replace what MakeItem filled in for the remote side. Size and checksum stay equal to
    // the record, so the time alone decides whether the server copy changed.
    item->SetLastRemoteModified(k.last);
    item->SetRemoteModified(k.now);
    item->SetRemoteTimePrecision(k.precision);
    EXPECT_EQ(Decide(*item, profile_, *run_).action, k.expect) << k.name;
  }
}

// A download run stamps the local copy with the remote time plus the post
// action's offset. The next run must find that copy as written, whether
// the listing gives seconds, minutes or only the day, or it would fetch the
// unchanged file again on every run.
TEST_F(ComparisonTest, DownloadedCopyCarriesTheTimeItsPostActionWrote) {
  // Set once before the loop: Configure switches the post action on but does not touch its offset.
  profile_.PostUpdateLocalTime->Offset = 2;
  profile_.PostUpdateLocalTime->OffsetType = otHours;
  // The expected local time is the remote time plus two hours: 17:05:34 gives 19:05:34. A coarser
  // listing stands for its whole unit, so a remote 17:05:00 listed to the minute accepts both
  // 19:05:00 and 19:05:34, while 17:06:00 does not. Listed to the day, 19:05:34 less the offset
  // falls on that day and is accepted; the same time a day earlier is not.
  const struct {
    const char* name;
    TDateTime local;
    TDateTime remote;
    int32_t precision;
    uint32_t expect;
  } kCases[] = {
      {"offset added, listing to the second", At(19, 5, 34), At(17, 5, 34), 1, AC_SKIP},
      {"copy lacks the offset", At(17, 5, 34), At(17, 5, 34), 1, AC_UPDATE_LOCAL},
      {"copy 5 s past the offset", At(19, 5, 39), At(17, 5, 34), 1, AC_UPDATE_LOCAL},
      {"exact time within the listed minute", At(19, 5, 34), At(17, 5, 0), 60, AC_SKIP},
      {"listed minute itself", At(19, 5, 0), At(17, 5, 0), 60, AC_SKIP},
      {"copy of another minute", At(19, 5, 34), At(17, 6, 0), 60, AC_UPDATE_LOCAL},
      {"exact time within the listed day", At(19, 5, 34), At(0, 0, 0), 86400, AC_SKIP},
      {"copy of the day before", At(19, 5, 34) - 1, At(0, 0, 0), 86400, AC_UPDATE_LOCAL},
  };
  for (const auto& k : kCases) {
    const TCase c{k.name, kSame, kSame, true, 0, 0};
    Configure(smvUpdateLocal, c);
    std::unique_ptr<TProfileNotify> item = MakeItem(c);
    // Current and recorded times are set alike on both sides, so neither looks edited. An update
    // can then only mean that the local copy does not carry the time the post action would have
    // written.
    item->SetLocalModified(k.local);
    item->SetLastLocalModified(k.local);
    item->SetRemoteModified(k.remote);
    item->SetLastRemoteModified(k.remote);
    item->SetRemoteTimePrecision(k.precision);
    EXPECT_EQ(Decide(*item, profile_, *run_).action, k.expect) << k.name;
  }
}

// The choice and the direction are independent parts of the mask. CA_UPLOAD under two-way sync
// still comes with AC_UPDATE_LOCAL, and CA_DOWNLOAD under an upload method with AC_UPDATE_REMOTE:
// the direction follows from the method, and the choice is carried beside it.
TEST_F(ComparisonTest, ConflictsCarryTheProfilesChoice) {
  struct {
    TSyncMethodValue method;
    uint32_t choice;
    uint32_t direction;
  } cases[] = {
      {smvUpdateRemote, CA_SKIP, AC_UPDATE_REMOTE},
      {smvUpdateRemote, CA_UPLOAD, AC_UPDATE_REMOTE},
      {smvUpdateRemoteDelete, CA_DOWNLOAD, AC_UPDATE_REMOTE},
      {smvUpdateLocal, CA_UPLOAD, AC_UPDATE_LOCAL},
      {smvUpdateLocalDelete, CA_SKIP, AC_UPDATE_LOCAL},
      {smvBiSync, CA_DOWNLOAD, AC_UPDATE_LOCAL},
      {smvBiSync, CA_UPLOAD, AC_UPDATE_LOCAL},
  };
  for (const auto& c : cases) {
    // Stays in force through the Configure call below, which does not set the conflict choice.
    profile_.ConflictAction = c.choice;
    TCase both{"", kChanged, kChanged, true, 0, 0};
    Configure(c.method, both);
    auto item = MakeItem(both);
    EXPECT_EQ(Decide(*item, profile_, *run_).action, c.choice | AC_CONFLICT | c.direction)
        << c.method << " " << c.choice;
  }
}

// A transfer that an earlier run began and never saw through (the process
// was killed, or the connection broke) leaves a copy that the run wrote
// itself: it is not an edit. And a file whose two sides were both changed
// to the same content is no conflict. Without the journal's record, a
// partial download of a new file would be sent back over the whole one.
TEST_F(ComparisonTest, CutOffTransfersAndEqualSidesAreNoConflicts) {
  constexpr auto kUp = TTransferJournal::tdUpload;
  constexpr auto kDown = TTransferJournal::tdDownload;
  constexpr auto kNone = TTransferJournal::tdNone;
  // Two kCopied sides agree in 120 bytes and in time, so nothing needs copying; against kLookalike
  // the size still agrees but the time is an hour off, and the conflict stands. A journal record
  // turns the conflict of two changed sides into a repeat of the transfer that was cut off.
  // "Cut-off download of a new file" has no snapshot record and would go up as a plain size
  // difference; the journal sends it down.
  const struct {
    const char* name;
    TSyncMethodValue method;
    TSide local, remote;
    bool recorded;
    TTransferJournal::TDirection cut_off;
    uint32_t expect;
    TComparisonRule rule = crFileTime;
  } kCases[] = {
      {"both sides edited alike", smvBiSync, kCopied, kCopied, true, kNone, AC_SKIP},
      {"edits of one length at other times", smvBiSync, kCopied, kLookalike, true, kNone,
       kConflictDown},
      {"equal checksums", smvBiSync, kCopied, kCopied, true, kNone, AC_SKIP, crFileCRC},
      {"cut-off upload left part of the file", smvBiSync, kChanged, kChanged, true, kUp,
       AC_UPDATE_REMOTE},
      {"cut-off upload had sent it all", smvBiSync, kCopied, kCopied, true, kUp, AC_SKIP},
      {"cut-off download of a new file", smvBiSync, kChanged, kSame, false, kDown, AC_UPDATE_LOCAL},
      {"cut-off download of a change", smvBiSync, kChanged, kChanged, true, kDown, AC_UPDATE_LOCAL},
      {"cut-off upload, upload method", smvUpdateRemoteDelete, kChanged, kChanged, true, kUp,
       AC_UPDATE_REMOTE},
      {"cut-off download, download method", smvUpdateLocalDelete, kChanged, kChanged, true, kDown,
       AC_UPDATE_LOCAL},
      {"upload method, edited alike", smvUpdateRemote, kCopied, kCopied, true, kNone, AC_SKIP},
      {"download method, lookalike edits", smvUpdateLocal, kLookalike, kCopied, true, kNone,
       kConflictDown},
  };
  for (const auto& k : kCases) {
    // The row's own `expect` is compared below, so the one in TCase stays 0; the remaining fields
    // are spelled out only to reach `rule`.
    const TCase c{k.name, k.local, k.remote, k.recorded, 0, 0, false, k.rule};
    // The last case's item is gone; a new run starts with a new journal.
    run_->Snapshot().Journal().Load("");
    Configure(k.method, c);
    auto item = MakeItem(c);
    // A journal record is keyed by the item, so the item has to exist before the file can be
    // written.
    const std::string journal = tracking_.path() + "journal";
    // The test on cut_off treats tdNone as zero. Those cases write an empty file, which also
    // replaces the record of the case before.
    test::WriteAll(journal, k.cut_off ? TTransferJournal::Format(item->Key(), k.cut_off) : "");
    run_->Snapshot().Journal().Load(journal);
    EXPECT_EQ(Decide(*item, profile_, *run_).action, k.expect) << k.name;
  }
}

// The journal keeps whole records and drops a torn last one, whatever the
// key holds.
TEST(TransferJournalTest, ReadsBackWhatItWroteAndDropsATornRecord) {
  // The key holds what a record is built from: a line break, a colon next to a digit, and the "<>"
  // between the two paths. It only survives if the length in front of a key, and not a separator,
  // says where the key ends.
  const std::string odd = "a\nb<>/r/x\n:9\x01";
  const std::string text = TTransferJournal::Format("/l/a<>/r/a", TTransferJournal::tdUpload) +
                           TTransferJournal::Format(odd, TTransferJournal::tdDownload);
  // The appended record promises 12 bytes but has 8, and lacks its line end, as if writing had
  // stopped midway. The two whole records before it must still be read.
  const auto back = TTransferJournal::Parse(text + "U12:/l/b<>/r");
  // Stops the test here if the count is wrong, since the lines below index into the result.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, "/l/a<>/r/a");
  EXPECT_EQ(back[0].second, TTransferJournal::tdUpload);
  EXPECT_EQ(back[1].first, odd);
  EXPECT_EQ(back[1].second, TTransferJournal::tdDownload);
  // The length is right in this record, so only the unknown direction letter can rule it out.
  EXPECT_TRUE(TTransferJournal::Parse("X3:abc\n").empty());
  // A length far beyond the text, and too large for 32 bits, must be refused and not wrap around
  // to a small one.
  EXPECT_TRUE(TTransferJournal::Parse("U99999999999:abc\n").empty());
}

// Filtering and counting go through a real queue so that the set to execute
// (the queue's categories) can be checked.
class BuildListTest : public ComparisonTest {
 protected:
  // Puts an item with a ready-made action into the run's queue, so that the tests check filtering
  // and counting apart from the rules in Decide. The two default sizes differ, which lets a byte
  // total show which side was counted. The returned pointer does not own the item; the queue does.
  TProfileNotify* Add(const std::string& name, uint32_t action, TDateTime local, TDateTime remote,
                      int64_t local_size = 10, int64_t remote_size = 20,
                      TProfileNotify* parent = nullptr) {
    std::unique_ptr<TProfileNotify> item(Access::NewItem(*run_));
    item->Parent = parent;
    item->SetLocalPath(tracking_.path() + "l/" + name);
    item->SetRemotePath("/r/" + name);
    item->SetLocalModified(local);
    item->SetRemoteModified(remote);
    item->SetLocalSize(local_size);
    item->SetRemoteSize(remote_size);
    item->SetAction(action);
    return run_->FileQueue().AddLocal(std::move(item));
  }
};

// Each kind of decided item occurs once or twice, with sizes picked so that the totals show which
// items, and which side of them, were counted.
TEST_F(BuildListTest, FiltersAndCountsDecidedItems) {
  TProfileNotify* root = Add("", AC_SKIP, 0, 0, 0, 0);
  root->SetIsDirectory(true);
  // Add would leave the root paths ending in a slash, because it appends an empty name; they are
  // set again without it.
  root->SetLocalPath(tracking_.path() + "l");
  root->SetRemotePath("/r");
  TProfileNotify* add = Add("a.txt", AC_ADD_REMOTE, kT0, -1, 1000, 0, root);
  TProfileNotify* down = Add("b.txt", AC_ADD_LOCAL, -1, kT0, 0, 2000, root);
  TProfileNotify* upd = Add("c.txt", AC_UPDATE_REMOTE, kT0, kT0, 300, 5, root);
  TProfileNotify* del = Add("d.txt", AC_DELETE_REMOTE, -1, kT0, 0, 7, root);
  TProfileNotify* skip_both = Add("e.txt", AC_SKIP, kT0, kT0, 1, 1, root);
  TProfileNotify* skip_one = Add("f.txt", AC_SKIP, kT0, -1, 1, 0, root);
  TProfileNotify* conflict =
      Add("g.txt", CA_SKIP | AC_CONFLICT | AC_UPDATE_REMOTE, kT0, kT0, 50, 60, root);
  TProfileNotify* resolved =
      Add("h.txt", CA_UPLOAD | AC_CONFLICT | AC_UPDATE_REMOTE, kT0, kT0, 40, 60, root);
  // On neither side, so there is nothing to add in spite of its action.
  TProfileNotify* nowhere = Add("i.txt", AC_ADD_REMOTE, -1, -1);
  TProfileNotify* unreadable = Add("sub/j.txt", AC_ADD_REMOTE, kT0, -1, 5, 0, root);
  // Names the remote folder; sub/j.txt is expected to fall out with it because its remote path
  // lies below.
  profile_.Exclude->RuntimeExclusion.push_back("/r/sub");

  // False leaves the profile's exclusion filters unapplied; the call with true further down brings
  // them in.
  run_->BuildFileList(false);

  // A skipped file that exists on one side only is excluded, while e.txt, skipped with both sides
  // present, stays in the list.
  for (TProfileNotify* n : {nowhere, skip_one, unreadable}) EXPECT_TRUE(n->IsExcluded());
  for (TProfileNotify* n : {add, down, upd, del, skip_both, conflict, resolved})
    EXPECT_FALSE(n->IsExcluded()) << n->GetLocalPath();
  // One upload and one download, a.txt and b.txt: the count does not depend on the direction.
  EXPECT_EQ(run_->ScanedAdded, 2);
  EXPECT_EQ(run_->ScanedUpdated, 2);  // the upload-resolved conflict is an update
  EXPECT_EQ(run_->ScanedDeleted, 1);
  // The root carries AC_SKIP too but is not counted.
  EXPECT_EQ(run_->ScanedSkipped, 2);  // the skipped file and the skipped conflict
  EXPECT_EQ(run_->ScanedConflicted, 1);
  // Each transfer counts the size of its source: local for a.txt, c.txt and h.txt, remote for
  // b.txt, 3340 in all. The deleted d.txt and the unresolved conflict g.txt add nothing.
  EXPECT_EQ(run_->TotalBytesToCopy, 1000 + 2000 + 300 + 40);
  // A skipped file has nothing left to run, so it is already marked as finished when the list is
  // built.
  EXPECT_NE(skip_both->GetFinishedTime(), -1.0);
  // Work reaches the queue; skipped and excluded items do not.
  EXPECT_EQ(run_->FileQueue().ValidFileInQueue(), 5);

  // Rebuilding with the filters applies an exclusion the user added since.
  profile_.Exclude->Values() = {"c.txt"};
  // Changing the values alone is not enough: the filters have to be refreshed from them before the
  // list is built again.
  profile_.Exclude->RefreshFilters(profile_.Folders.get());
  run_->BuildFileList(true);
  EXPECT_TRUE(upd->IsExcluded());
  // Only h.txt is left as an update. The counters start over with each build; otherwise this would
  // add up to 3.
  EXPECT_EQ(run_->ScanedUpdated, 1);
  EXPECT_EQ(run_->FileQueue().ValidFileInQueue(), 4);
}

// The option overrides an action already decided: a.txt would be uploaded, but it is excluded for
// existing on one side, while b.txt keeps its update.
TEST_F(BuildListTest, OneSideFilesCanBeExcludedAsAWhole) {
  profile_.Exclude->ExcludeOneSideFiles = true;
  TProfileNotify* local_only = Add("a.txt", AC_ADD_REMOTE, kT0, -1);
  TProfileNotify* both = Add("b.txt", AC_UPDATE_REMOTE, kT0, kT0);
  run_->BuildFileList(false);
  EXPECT_TRUE(local_only->IsExcluded());
  EXPECT_FALSE(both->IsExcluded());
}

TEST_F(BuildListTest, DebugDumpShowsEveryItemUnderTheComparisonRule) {
  profile_.ComparisonRule = crFileSize;
  // Sets just the recorded remote size. The recorded local size was never given, which is why the
  // dump is expected to show LP: 0 beside RP: 15.
  Add("a.txt", AC_UPDATE_REMOTE, kT0, kT0, 10, 20)->SetLastRemoteSize(15);
  // Excluded through its priority, the way a filtered item would be, to show that the dump and its
  // total do not leave it out.
  Add("b.txt", AC_SKIP, -1, -1)->SetPriority(kExcludedPriority);
  TDebug* debug = TDebug::GetInstance();
  debug->SetDebugMode(true);
  // Clears out what earlier debug output left, so the text read below comes from this dump.
  DeleteFile(debug->DebugFile());
  run_->DumpActions();
  const std::string text = DecodeTextFile(test::ReadAll(debug->DebugFile()));
  // The debug object is a single instance shared by the process; left on, it would keep logging in
  // later tests.
  debug->SetDebugMode(false);
  const std::string key = tracking_.path() + "l/a.txt<>/r/a.txt";
  EXPECT_NE(text.find("\t[FILE QUEUE - ACTIONS - BEGIN]"), std::string::npos) << text;
  EXPECT_NE(text.find("| LC: 10, LP: 0 | RC: 20, RP: 15 | " + key), std::string::npos) << text;
  EXPECT_NE(text.find("l/b.txt<>/r/b.txt"), std::string::npos) << text;  // excluded ones too
  EXPECT_NE(text.find("\tTOTAL: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("\t[FILE QUEUE - ACTIONS - END]"), std::string::npos) << text;
}

// Whole passes over a queue filled the way listing fills it, with the
// snapshot read from disk.
class BuildActionsTest : public ComparisonTest {
 protected:
  // Two local roots share one remote folder: ".../a" and ".../b" -> "/shared".
  void MakeSharedRoots() {
    // The folder pairs have to be in the profile before BuildRootFolders turns them into root
    // items. The sync method is set by the caller beforehand.
    profile_.Folders->Add(tracking_.path() + "a", "/shared");
    profile_.Folders->Add(tracking_.path() + "b", "/shared");
    ForceDirectories(tracking_.path() + "a");
    ForceDirectories(tracking_.path() + "b");
    run_->BuildRootFolders();
    // Copies the pointers only; the root items still belong to the run. Roots keep the order in
    // which the pairs were added, so roots_[0] is ".../a".
    roots_.assign(Access::LocalRoots(*run_).begin(), Access::LocalRoots(*run_).end());
  }

  // Adds an item below a root as a listing would: kT0 and 10 bytes on a side that has it, -1 and 0
  // on one that does not. Action and recorded values are left open, because BuildActions is to
  // fill them.
  TProfileNotify* Entry(TProfileNotify* root, const std::string& name, bool local, bool remote) {
    std::unique_ptr<TProfileNotify> item(Access::NewItem(*run_));
    item->Parent = root;
    item->SetLocalPath(root->GetLocalPath() + "/" + name);
    item->SetRemotePath(root->GetRemotePath() + "/" + name);
    item->SetLocalModified(local ? kT0 : -1);
    item->SetRemoteModified(remote ? kT0 : -1);
    item->SetLocalSize(local ? 10 : 0);
    item->SetRemoteSize(remote ? 10 : 0);
    return run_->FileQueue().AddLocal(std::move(item));
  }

  std::vector<TProfileNotify*> roots_;
};

// Seen from root a alone, x.txt was deleted locally and would be removed from the server, taking
// away the file that root b still syncs. The decision therefore has to look at all local roots
// that share the remote folder.
TEST_F(BuildActionsTest, SharedRemoteFolderKeepsFilesOfTheOtherRoot) {
  profile_.SyncMethod.Value = smvUpdateRemoteDelete;
  MakeSharedRoots();
  ASSERT_EQ(roots_.size(), 2u);
  // LocalGroup lists the local folders that share a remote one. RemoteGroup is for the opposite
  // case and has to stay empty here.
  EXPECT_EQ(Access::LocalGroup(*run_),
            (TStringList{tracking_.path() + "a", tracking_.path() + "b"}));
  EXPECT_TRUE(Access::RemoteGroup(*run_).empty());
  // x.txt exists locally in b only, y.txt in neither: the remote listing of
  // "/shared" appears once under each root.
  TProfileNotify* ax = Entry(roots_[0], "x.txt", false, true);
  TProfileNotify* bx = Entry(roots_[1], "x.txt", true, true);
  TProfileNotify* ay = Entry(roots_[0], "y.txt", false, true);
  TProfileNotify* by = Entry(roots_[1], "y.txt", false, true);
  // Follows the last Entry and precedes BuildActions, so that the pass works on a table holding
  // all the items.
  run_->FileQueue().AddLocalToHashtable();

  run_->BuildActions();

  // The file that b still holds stays on the server...
  EXPECT_EQ(ax->GetAction(), AC_SKIP);
  // Excluded as well as skipped: under root a the file has no local side and nothing to do.
  EXPECT_TRUE(ax->IsExcluded());
  EXPECT_EQ(bx->GetAction(), AC_SKIP);
  // ...and the file that neither holds is deleted once, not twice.
  EXPECT_EQ(ay->GetAction(), AC_DELETE_REMOTE);
  // Of two equal deletions the first in the list stays and the later one is excluded, so the count
  // below is 1.
  EXPECT_FALSE(ay->IsExcluded());
  EXPECT_TRUE(by->IsExcluded());
  EXPECT_EQ(run_->ScanedDeleted, 1);
}

// The same danger turned around: with one local folder fed by two remote ones, x.txt is missing in
// "/one" but present in "/two", and deleting it locally would destroy the copy that belongs to
// "/two".
TEST_F(BuildActionsTest, SharedLocalFolderKeepsFilesOfTheOtherRemoteRoot) {
  profile_.SyncMethod.Value = smvUpdateLocalDelete;
  ForceDirectories(tracking_.path() + "l");
  profile_.Folders->Add(tracking_.path() + "l", "/one");
  profile_.Folders->Add(tracking_.path() + "l", "/two");
  run_->BuildRootFolders();
  roots_.assign(Access::LocalRoots(*run_).begin(), Access::LocalRoots(*run_).end());
  ASSERT_EQ(roots_.size(), 2u);
  EXPECT_EQ(Access::RemoteGroup(*run_), (TStringList{"/one", "/two"}));
  TProfileNotify* one = Entry(roots_[0], "x.txt", true, false);
  TProfileNotify* two = Entry(roots_[1], "x.txt", true, true);
  // Missing in both remote folders, so the local file has to go, but through one of the two items
  // only.
  TProfileNotify* gone1 = Entry(roots_[0], "y.txt", true, false);
  TProfileNotify* gone2 = Entry(roots_[1], "y.txt", true, false);
  run_->FileQueue().AddLocalToHashtable();

  run_->BuildActions();

  EXPECT_EQ(one->GetAction(), AC_SKIP);
  EXPECT_EQ(two->GetAction(), AC_SKIP);
  EXPECT_EQ(gone1->GetAction(), AC_DELETE_LOCAL);
  EXPECT_FALSE(gone1->IsExcluded());
  EXPECT_TRUE(gone2->IsExcluded());
}

// A full pass with a snapshot on disk. Both files exist only locally and look the same to the
// listing; the record alone tells the one deleted on the server from the new one.
TEST_F(BuildActionsTest, ReadsTheSnapshotAndCountsPendingUploads) {
  profile_.SyncMethod.Value = smvBiSync;
  ForceDirectories(tracking_.path() + "l");
  profile_.Folders->Add(tracking_.path() + "l", "/r");
  run_->BuildRootFolders();
  TProfileNotify* root = Access::LocalRoots(*run_).front();
  // A remote time of 0 and not -1 marks the remote root as present, so the root itself is not
  // taken for a one-sided folder.
  root->SetRemoteModified(0);
  TProfileNotify* known = Entry(root, "known.txt", true, false);  // deleted on the server
  TProfileNotify* fresh = Entry(root, "fresh.txt", true, false);  // new locally

  // What the last run recorded.
  {
    // A second snapshot object writes to the tracking folder of the run, standing in for the
    // previous run. Its scope ends before the run loads the file.
    TSnapshot snap(&profile_, tracking_.path());
    snap.BeginAdd(std::vector<TProfileNotify*>{});
    // Has the same two paths as known.txt, which is how the record finds its item, and kT0 on both
    // sides as after a finished sync. fresh.txt gets no record on purpose.
    std::unique_ptr<TProfileNotify> rec(Access::NewItem(*run_));
    rec->SetLocalPath(known->GetLocalPath());
    rec->SetRemotePath(known->GetRemotePath());
    rec->SetLocalModified(kT0);
    rec->SetRemoteModified(kT0);
    rec->SetAction(AC_SKIP);
    snap.Add(*rec);
    ASSERT_TRUE(snap.EndAdd());
  }
  run_->FileQueue().AddLocalToHashtable();
  // The snapshot must be loaded while BuildActions runs, since the recorded values are taken from
  // it; it can be unloaded right after.
  ASSERT_TRUE(run_->Snapshot().Load());
  run_->BuildActions();
  run_->Snapshot().Unload();

  // Still readable after Unload, so the item holds the recorded time itself.
  EXPECT_EQ(known->GetLastLocalModified(), kT0);
  EXPECT_EQ(known->GetAction(), AC_DELETE_LOCAL);
  EXPECT_EQ(fresh->GetAction(), AC_ADD_REMOTE);
  // Three items were worked through: the root and the two files.
  EXPECT_EQ(run_->BuildActionIndex, 3);
  // Only fresh.txt is pending as an addition below the root; the deletion does not count.
  EXPECT_EQ(run_->FileQueue().CountOf(run_->FileQueue().PendingAddedCount, root), 1);
  EXPECT_EQ(run_->ScanedAdded, 1);
  EXPECT_EQ(run_->ScanedDeleted, 1);
}

// A leftover temporary file goes from the side that holds it, whatever the
// method, unless a transfer of the same run writes that name: removing it
// then would cut that transfer short. The list order does not matter.
TEST_F(BuildActionsTest, LeftoversGoUnlessATransferOfTheRunWritesThem) {
  // Tells which side a method's transfers write to: uploads leave their temporary file on the
  // server, downloads in the local folder, and two-way sync can do both.
  const struct {
    TSyncMethodValue method;
    bool uploads;
    bool downloads;
  } kCases[] = {{smvUpdateRemote, true, false},
                {smvUpdateRemoteDelete, true, false},
                {smvUpdateLocal, false, true},
                {smvUpdateLocalDelete, false, true},
                {smvBiSync, true, true}};
  ForceDirectories(tracking_.path() + "l");
  profile_.Folders->Add(tracking_.path() + "l", "/r");
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    profile_.SyncMethod.Value = c.method;
    // Each method gets a new run, because the queue of the one before still holds its items.
    run_ = std::make_unique<TProfileRun>(profile_, tracking_.path());
    run_->BuildRootFolders();
    TProfileNotify* root = Access::LocalRoots(*run_).front();
    root->SetRemoteModified(0);
    TProfileNotify* stray_local = Entry(root, "gone.txt.tidewell_buffer", true, false);
    TProfileNotify* stray_remote = Entry(root, "lost.txt.tidewell_buffer", false, true);
    // up.txt is local only and will be uploaded under this temporary name, so the server's copy of
    // that name must not be deleted in the same run. down.txt is the same case on the local side.
    TProfileNotify* upload_temp =
        c.uploads ? Entry(root, "up.txt.tidewell_buffer", false, true) : nullptr;
    TProfileNotify* download_temp =
        c.downloads ? Entry(root, "down.txt.tidewell_buffer", true, false) : nullptr;
    // The files to transfer are added after their temporary files, so the check cannot rely on
    // having met the transfer first.
    if (c.uploads) Entry(root, "up.txt", true, false);
    if (c.downloads) Entry(root, "down.txt", false, true);
    run_->FileQueue().AddLocalToHashtable();

    run_->BuildActions();

    // gone.txt and lost.txt themselves are not in the list, so no transfer claims these names.
    // Each leftover is deleted on the side that has it, even under a method that otherwise leaves
    // that side alone.
    EXPECT_EQ(stray_local->GetAction(), AC_DELETE_LOCAL);
    EXPECT_FALSE(stray_local->IsExcluded());
    EXPECT_EQ(stray_remote->GetAction(), AC_DELETE_REMOTE);
    EXPECT_FALSE(stray_remote->IsExcluded());
    for (TProfileNotify* written : {upload_temp, download_temp}) {
      if (!written) continue;
      EXPECT_TRUE(written->IsExcluded()) << written->GetLocalPath();
      // Leaves open which action an excluded item ends with, as long as neither deletion bit is
      // set.
      EXPECT_EQ(written->GetAction() & (AC_DELETE_LOCAL | AC_DELETE_REMOTE), 0u);
    }
  }
}

}  // namespace
}  // namespace tw
