#include "engine/comparison.h"

#include <cmath>

#include "core/post_actions.h"
#include "core/profile.h"
#include "engine/profile_notify.h"
#include "engine/remote_time.h"
#include "engine/work_action.h"
#include "platform/datetime.h"

namespace tw {

namespace {

// Whole seconds between two date-times, the way people count them: 2.9 s is
// 2 s. A millisecond's allowance keeps 3.000 s from reading as 2.999 s.
int64_t WholeSecondsBetween(TDateTime a, TDateTime b) {
  return static_cast<int64_t>(std::floor(std::fabs(a - b) * 86400.0 + 1e-3));
}

// The comparison looks at three states of an item: both sides now and both
// sides as the last sync recorded them. These are the predicates of the
// rule tables, computed once per item.
struct TFacts {
  bool LE;  // local exists
  bool RE;  // remote exists (or, with FastSync, existed at the last sync)
  bool N;   // the snapshot has no entry
  bool Z;   // checksum rule without stored checksums
  bool LC;  // local changed since the last sync
  bool RC;  // remote changed since the last sync
  bool PS;  // both sides possibly the same
  bool D;   // folder
  bool T;   // leftover of an interrupted transfer
  // An earlier run's upload (UI) or download (DI) of the item was cut off:
  // the copy on the receiving side is that run's own doing, not an edit.
  bool UI;
  bool DI;
  // Both sides hold the same file: same size (or checksum) and the time a
  // transfer gives the copy. Equal sizes alone do not say it: two edits of
  // one length would pass, and the next edit would overwrite the other.
  bool SAME;
  bool W;  // a transfer of this run writes this temporary name
};

TFacts FactsOf(const TProfileNotify& item, const TProfile& profile,
               TTransferJournal::TDirection interrupted) {
  TFacts f;
  f.LE = item.LocalExists();
  f.RE = item.RemoteExists();
  f.N = item.UnknownState();
  f.Z = profile.ComparisonRule == crFileCRC && item.GetLastLocalCRC() == 0 &&
        item.GetLastRemoteCRC() == 0;
  f.LC = item.LocalChanged();
  f.RC = item.RemoteChanged();
  f.PS = item.PossibleSame();
  f.D = item.GetIsDirectory();
  f.T = item.IsTempFile();
  f.UI = interrupted == TTransferJournal::tdUpload;
  f.DI = interrupted == TTransferJournal::tdDownload;
  const bool known_checksums = profile.ComparisonRule == crFileCRC && item.GetLocalCRC() != 0;
  f.SAME = f.LE && f.RE && !f.D && f.PS &&
           (known_checksums || (item.GetLocalModified() > 0 && item.GetRemoteModified() > 0 &&
                                LocalTimeAsStamped(item, profile)));
  f.W = false;
  return f;
}

uint32_t ConflictUpload(const TProfile& p) {
  return p.ConflictAction | AC_CONFLICT | AC_UPDATE_REMOTE;
}

uint32_t ConflictDownload(const TProfile& p) {
  return p.ConflictAction | AC_CONFLICT | AC_UPDATE_LOCAL;
}

// The rows of U1 and U3 that follow their own leading rows.
uint32_t UploadWhenRemoteExists(const TFacts& f, const TProfile& p) {
  if (f.D) return AC_SKIP;
  if (f.UI && f.LE) return f.SAME ? AC_SKIP : AC_UPDATE_REMOTE;
  if (p.AlwaysSync) return AC_UPDATE_REMOTE;
  if (f.N || f.Z) return f.PS ? AC_SKIP : AC_UPDATE_REMOTE;
  if (f.LC && f.RC) return f.SAME ? AC_SKIP : ConflictUpload(p);
  if (f.LC) return AC_UPDATE_REMOTE;
  if (p.OverwriteTarget && f.RC) return AC_UPDATE_REMOTE;
  return AC_SKIP;
}

// One item's rules, with what they learn on the way: an exclusion is part
// of the decision, not a change of the item.
class TRules {
 public:
  TRules(const TProfileNotify& item, const TProfile& p, TComparisonContext& context)
      : item_(item), p_(p), context_(context) {}

  TDecision Run() {
    switch (p_.SyncMethod.Value) {
      case smvUpdateRemoteDelete:
        decision_.action = U3();
        break;
      case smvUpdateLocal:
        decision_.action = D1();
        break;
      case smvUpdateLocalDelete:
        decision_.action = D2();
        break;
      case smvBiSync:
        decision_.action = B();
        break;
      default:
        decision_.action = p_.SyncMethod.FastSync ? U2() : U1();
        break;
    }
    return decision_;
  }

 private:
  TFacts Facts() const { return FactsOf(item_, p_, context_.Interrupted(item_)); }

  // Excluding keeps the action that was decided so far.
  uint32_t Exclude() {
    decision_.exclude = true;
    return item_.GetAction();
  }

  // Another root of the folder still holds the file: its copy on the other
  // side stays. One that deletes it there leaves this item out.
  bool OtherRootHolds(bool local_side) {
    const TComparisonContext::TOtherRoots other = context_.OtherRoots(item_, local_side);
    if (other.deleting) Exclude();
    return other.holds;
  }

  // The rows every method shares for a leftover temporary file: it goes
  // from the side that holds it, whatever the method (even two-way without
  // deletions): it is no user's file, and nothing on the other side follows
  // its removal. Resuming from it is no option: it may hold part of an
  // older version. A folder of that name, or a name on both sides, is left
  // alone, and so is a name that a transfer of this run writes and renames
  // anyway (removing it would break that transfer).
  uint32_t Leftover() {
    TFacts f = Facts();
    f.W = context_.TempNameWritten(item_);
    if (f.D || (f.LE && f.RE)) return Exclude();
    if (f.W) return Exclude();
    if (f.RE) return AC_DELETE_REMOTE;
    if (f.LE) return AC_DELETE_LOCAL;
    return AC_SKIP;
  }

  // The rows of D1 and D2 for a file on both sides. `stamped`: a copy whose
  // time is not the one its download gives is fetched again (D1).
  uint32_t DownloadWhenLocalExists(const TFacts& f, bool stamped) const {
    if (f.D) return AC_SKIP;
    if (f.DI) return f.SAME ? AC_SKIP : AC_UPDATE_LOCAL;
    if (p_.AlwaysSync) return AC_UPDATE_LOCAL;
    if (f.N || f.Z) return f.PS ? AC_SKIP : AC_UPDATE_LOCAL;
    if (f.RC && f.LC) return f.SAME ? AC_SKIP : ConflictDownload(p_);
    if (f.RC) return AC_UPDATE_LOCAL;
    if (p_.OverwriteTarget && f.LC) return AC_UPDATE_LOCAL;
    if (stamped && p_.PostUpdateLocalTime && p_.PostUpdateLocalTime->Enabled &&
        !LocalTimeAsStamped(item_, p_))
      return AC_UPDATE_LOCAL;
    return AC_SKIP;
  }

  uint32_t U1() {
    const TFacts f = Facts();
    if (f.T) return Leftover();
    if (f.RE) return UploadWhenRemoteExists(f, p_);
    if (!p_.SyncOnce || f.N || f.LC) return AC_ADD_REMOTE;
    return AC_SKIP;
  }

  uint32_t U2() {
    const TFacts f = Facts();
    if (f.T) return Leftover();
    if (context_.FirstRun() || p_.MarkAsUnchanged) return U1();
    if (f.UI && f.LE && !f.D) return AC_UPDATE_REMOTE;
    if (f.N) return AC_ADD_REMOTE;
    if (p_.AlwaysSync || (f.LC && !f.D)) return AC_UPDATE_REMOTE;
    return AC_SKIP;
  }

  uint32_t U3() {
    const TFacts f = Facts();
    if (f.T) return Leftover();
    if (!f.LE) return OtherRootHolds(true) ? AC_SKIP : AC_DELETE_REMOTE;
    if (f.RE) return UploadWhenRemoteExists(f, p_);
    if (!p_.SyncOnce || f.N || f.LC) return AC_ADD_REMOTE;
    return AC_SKIP;
  }

  uint32_t D1() {
    const TFacts f = Facts();
    if (f.T) return Leftover();
    if (!f.RE) {
      decision_.excluded_early = true;
      return Exclude();
    }
    if (f.LE) return DownloadWhenLocalExists(f, true);
    if (!p_.SyncOnce || f.N || f.RC) return AC_ADD_LOCAL;
    return AC_SKIP;
  }

  uint32_t D2() {
    const TFacts f = Facts();
    if (f.T) return Leftover();
    if (!f.RE) return OtherRootHolds(false) ? AC_SKIP : AC_DELETE_LOCAL;
    if (f.LE) return DownloadWhenLocalExists(f, false);
    if (!p_.SyncOnce || f.N || f.RC) return AC_ADD_LOCAL;
    return AC_SKIP;
  }

  uint32_t B() {
    const TFacts f = Facts();
    const bool no_del = p_.SyncMethod.TwoWayNoDel;
    if (f.T) return Leftover();
    if (f.UI && f.LE && f.RE && !f.D) return f.SAME ? AC_SKIP : AC_UPDATE_REMOTE;
    if (f.DI && f.LE && f.RE && !f.D) return f.SAME ? AC_SKIP : AC_UPDATE_LOCAL;
    if (!f.N && !f.Z) {
      // Not a deletion on the server: the new copy is there under its
      // temporary name. Sending the file again finishes the update.
      if (!f.RE && f.LE && !f.D && context_.RemoteTempCopyExists(item_)) return AC_ADD_REMOTE;
      if (!f.RE) return no_del ? AC_SKIP : AC_DELETE_LOCAL;
      if (!f.LE) return no_del ? AC_SKIP : AC_DELETE_REMOTE;
      if (f.D) return AC_SKIP;
      if (f.LC && f.RC) return f.SAME ? AC_SKIP : ConflictDownload(p_);
      if (f.LC) return AC_UPDATE_REMOTE;
      if (f.RC) return AC_UPDATE_LOCAL;
      return AC_SKIP;
    }
    if (!f.RE) return AC_ADD_REMOTE;
    if (!f.LE) return AC_ADD_LOCAL;
    if (f.D) return AC_SKIP;
    return f.PS ? AC_SKIP : AC_UPDATE_REMOTE;
  }

  const TProfileNotify& item_;
  const TProfile& p_;
  TComparisonContext& context_;
  TDecision decision_;
};

}  // namespace

// The local copy carries the time the post action gives a download of the
// remote file, within 3 s. Both times are UTC here, so a copy whose time
// was never set after its download shows up as seconds apart; the offset
// and daylight-saving hour are applied to the remote time as when it was
// written, or every run would fetch the file again. A remote time to the
// minute or the day stands for any second of its unit: the copy may hold
// the exact time the server told for the download.
bool LocalTimeAsStamped(const TProfileNotify& item, const TProfile& p) {
  const TDateTime local = item.GetLocalModified();
  const TDateTime remote = item.GetRemoteModified();
  const int32_t precision = item.GetRemoteTimePrecision();
  if (precision <= 1 || remote <= 0)
    return WholeSecondsBetween(local, LocalTimeAfterDownload(p, remote)) < 3;
  const TDateTime first = double(TimeUnitStart(remote, precision)) / 86400.0;
  const TDateTime after = first + double(precision) / 86400.0;
  const TDateTime slack = 3.0 / 86400.0;
  return local > LocalTimeAfterDownload(p, first) - slack &&
         local < LocalTimeAfterDownload(p, after) + slack;
}

TDecision Decide(const TProfileNotify& item, const TProfile& profile, TComparisonContext& context) {
  return TRules(item, profile, context).Run();
}

}  // namespace tw
