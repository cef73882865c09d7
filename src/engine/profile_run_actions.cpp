// Comparison and action building: every item of the run gets its action from
// the rules of the profile's sync method, is counted and, when it has work,
// goes into the set the queue executes.
#include <cmath>
#include <cstdio>

#include "core/debug.h"
#include "core/filters.h"
#include "core/path_utils.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "engine/remote_time.h"
#include "engine/snapshot.h"
#include "engine/work_action.h"
#include "platform/datetime.h"

namespace tw {

namespace {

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
  bool W;   // a transfer of this run writes this temporary name
};

bool LocalTimeAsStamped(const TProfileNotify& item, const TProfile& p);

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

TFacts FactsOf(TProfileRun& run, const TProfileNotify& item) {
  return FactsOf(item, run.Profile(), run.Snapshot().Journal().Interrupted(item));
}

// Excluding keeps the action that was decided so far.
uint32_t Exclude(TProfileNotify& item) {
  item.SetPriority(kExcludedPriority);
  return item.GetAction();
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

// Whole seconds between two date-times, the way people count them: 2.9 s is
// 2 s. A millisecond's allowance keeps 3.000 s from reading as 2.999 s.
int64_t WholeSecondsBetween(TDateTime a, TDateTime b) {
  return static_cast<int64_t>(std::floor(std::fabs(a - b) * 86400.0 + 1e-3));
}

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

// `key` is "<local><>" + "<remote>", both as they are. Replaces the leading
// `from` of one side with `to`; the other side stays as it is, so that a
// root path that happens to occur inside the other side's path is left
// alone.
std::string SwapRootInKey(const std::string& key, const std::string& from, const std::string& to,
                          bool local_side) {
  const size_t sep = key.find("<>");
  if (sep == std::string::npos) return std::string();
  std::string local = key.substr(0, sep);
  std::string remote = key.substr(sep + 2);
  std::string& side = local_side ? local : remote;
  // "/" stands as the empty prefix so that "/" + rest joins without doubling.
  const std::string root = from == "/" ? std::string() : ExcludeTrailingSlash(from);
  const std::string target = to == "/" ? std::string() : ExcludeTrailingSlash(to);
  if (side.compare(0, root.size(), root) != 0) return std::string();
  if (side.size() > root.size() && side[root.size()] != '/') return std::string();
  side = target + side.substr(root.size());
  if (side.empty()) side = "/";
  return local + "<>" + remote;
}

std::string Fixed15(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15f", v);
  return buf;
}

const TProfileNotify* TopAncestor(const TProfileNotify& item) {
  const TProfileNotify* n = &item;
  while (n->Parent) n = n->Parent;
  return n;
}

}  // namespace

void TProfileRun::ResetSatistics() {
  ScanedSkipped = 0;
  ScanedConflicted = 0;
  ScanedAdded = 0;
  ScanedUpdated = 0;
  ScanedDeleted = 0;
  TotalBytesToCopy = 0;
  TotalBytesCopied = 0;
}

void TProfileRun::BuildActions() {
  ResetSatistics();
  TFileQueue& queue = FileQueue();
  queue.ClearHelpContainer();
  BuildActionIndex = 0;
  PreviousTime = NowUTC();
  const auto total = static_cast<int32_t>(queue.Items.size());
  // A leftover temporary file is decided last: it may go only when no
  // transfer of this run writes it.
  std::vector<TProfileNotify*> leftovers;
  TempNamesWritten.clear();
  for (size_t i = 0; i < queue.Items.size(); ++i) {
    // Millions of items keep the run's thread here for long: a stop asked
    // for meanwhile must end the loop, not wait for it.
    if (PollCancel()) return;
    TProfileNotify& item = *queue.Items[i];
    if (item.IsTempFile())
      leftovers.push_back(&item);
    else
      DecideItem(item, total);
  }
  NoteTempNamesWritten();
  for (TProfileNotify* item : leftovers) DecideItem(*item, total);
}

void TProfileRun::DecideItem(TProfileNotify& item, int32_t total) {
  const TProfile& p = Profile();
  ++BuildActionIndex;
  Snapshot().GetLastModification(item);
  bool excluded_early = false;
  uint32_t action = AC_NONE;
  switch (p.SyncMethod.Value) {
    case smvUpdateRemoteDelete:
      action = DecideU3(item);
      break;
    case smvUpdateLocal:
      action = DecideD1(item, excluded_early);
      break;
    case smvUpdateLocalDelete:
      action = DecideD2(item);
      break;
    case smvBiSync:
      action = DecideB(item);
      break;
    default:
      action = p.SyncMethod.FastSync ? DecideU2(item) : DecideU1(item);
      break;
  }
  if (excluded_early) return;
  // A folder that holds a skipped server link cannot go, and trying would
  // fail on every run.
  if ((action & (AC_DELETE_LOCAL | AC_DELETE_REMOTE)) && FoldersWithSkippedLinks.count(&item))
    action = AC_SKIP;
  item.SetAction(action);
  if ((action & (AC_ADD_REMOTE | AC_UPDATE_REMOTE)) && !item.IsRootDirectory() && item.Parent)
    FileQueue().IncPendingAddedCount(item.Parent);
  DoBuildFileList(&item);
  ReportScanProgress(BuildActionIndex, total, false);
}

namespace {

std::string LocalTempName(const std::string& path) {
  return "L" + LowerCase(path);
}

std::string RemoteTempName(const std::string& path) {
  return "R" + LowerCase(path);
}

}  // namespace

// A conflict may still be resolved either way, so it counts for both
// sides. Case is ignored: a name conversion may write another case than
// the listing shows.
void TProfileRun::NoteTempNamesWritten() {
  for (const auto& each : FileQueue().Items) {
    const TProfileNotify& item = *each;
    if (item.IsExcluded() || !item.IsFile()) continue;
    const uint32_t a = item.GetAction();
    if (a & (AC_ADD_REMOTE | AC_UPDATE_REMOTE | AC_CONFLICT))
      TempNamesWritten.insert(RemoteTempName(item.RemotePathFTPTemp()));
    if (a & (AC_ADD_LOCAL | AC_UPDATE_LOCAL | AC_CONFLICT))
      TempNamesWritten.insert(LocalTempName(item.LocalPathTemp()));
  }
}

// A leftover goes from the side that holds it, whatever the method (even
// two-way without deletions): it is no user's file, and nothing on the
// other side follows its removal. Resuming from it is no option: it may
// hold part of an older version. A folder of that name, or a name on both
// sides, is left alone, and so is a name that a transfer of this run
// writes and renames anyway (removing it would break that transfer).
uint32_t TProfileRun::DecideLeftover(TProfileNotify& item) {
  TFacts f = FactsOf(*this, item);
  f.W = (f.LE && TempNamesWritten.count(LocalTempName(item.GetLocalPath()))) ||
        (f.RE && TempNamesWritten.count(RemoteTempName(item.GetRemotePathFTP())));
  if (f.D || (f.LE && f.RE)) return Exclude(item);
  if (f.W) return Exclude(item);
  if (f.RE) return AC_DELETE_REMOTE;
  if (f.LE) return AC_DELETE_LOCAL;
  return AC_SKIP;
}

uint32_t TProfileRun::DecideU1(TProfileNotify& item) {
  const TProfile& p = Profile();
  const TFacts f = FactsOf(*this, item);
  if (f.T) return DecideLeftover(item);
  if (f.RE) return UploadWhenRemoteExists(f, p);
  if (!p.SyncOnce || f.N || f.LC) return AC_ADD_REMOTE;
  return AC_SKIP;
}

uint32_t TProfileRun::DecideU2(TProfileNotify& item) {
  const TProfile& p = Profile();
  const TFacts f = FactsOf(*this, item);
  if (f.T) return DecideLeftover(item);
  if (IsFirstRun() || p.MarkAsUnchanged) return DecideU1(item);
  if (f.UI && f.LE && !f.D) return AC_UPDATE_REMOTE;
  if (f.N) return AC_ADD_REMOTE;
  if (p.AlwaysSync || (f.LC && !f.D)) return AC_UPDATE_REMOTE;
  return AC_SKIP;
}

uint32_t TProfileRun::DecideU3(TProfileNotify& item) {
  const TProfile& p = Profile();
  const TFacts f = FactsOf(*this, item);
  if (f.T) return DecideLeftover(item);
  if (!f.LE) return LocalGroupCheck(item) ? AC_SKIP : AC_DELETE_REMOTE;
  if (f.RE) return UploadWhenRemoteExists(f, p);
  if (!p.SyncOnce || f.N || f.LC) return AC_ADD_REMOTE;
  return AC_SKIP;
}

uint32_t TProfileRun::DecideD1(TProfileNotify& item, bool& excluded_early) {
  const TProfile& p = Profile();
  excluded_early = false;
  const TFacts f = FactsOf(*this, item);
  if (f.T) return DecideLeftover(item);
  if (!f.RE) {
    excluded_early = true;
    return Exclude(item);
  }
  if (f.LE) {
    if (f.D) return AC_SKIP;
    if (f.DI) return f.SAME ? AC_SKIP : AC_UPDATE_LOCAL;
    if (p.AlwaysSync) return AC_UPDATE_LOCAL;
    if (f.N || f.Z) return f.PS ? AC_SKIP : AC_UPDATE_LOCAL;
    if (f.RC && f.LC) return f.SAME ? AC_SKIP : ConflictDownload(p);
    if (f.RC) return AC_UPDATE_LOCAL;
    if (p.OverwriteTarget && f.LC) return AC_UPDATE_LOCAL;
    if (p.PostUpdateLocalTime && p.PostUpdateLocalTime->Enabled && !LocalTimeAsStamped(item, p))
      return AC_UPDATE_LOCAL;
    return AC_SKIP;
  }
  if (!p.SyncOnce || f.N || f.RC) return AC_ADD_LOCAL;
  return AC_SKIP;
}

uint32_t TProfileRun::DecideD2(TProfileNotify& item) {
  const TProfile& p = Profile();
  const TFacts f = FactsOf(*this, item);
  if (f.T) return DecideLeftover(item);
  if (!f.RE) return RemoteGroupCheck(item) ? AC_SKIP : AC_DELETE_LOCAL;
  if (f.LE) {
    if (f.D) return AC_SKIP;
    if (f.DI) return f.SAME ? AC_SKIP : AC_UPDATE_LOCAL;
    if (p.AlwaysSync) return AC_UPDATE_LOCAL;
    if (f.N || f.Z) return f.PS ? AC_SKIP : AC_UPDATE_LOCAL;
    if (f.RC && f.LC) return f.SAME ? AC_SKIP : ConflictDownload(p);
    if (f.RC) return AC_UPDATE_LOCAL;
    if (p.OverwriteTarget && f.LC) return AC_UPDATE_LOCAL;
    return AC_SKIP;
  }
  if (!p.SyncOnce || f.N || f.RC) return AC_ADD_LOCAL;
  return AC_SKIP;
}

uint32_t TProfileRun::DecideB(TProfileNotify& item) {
  const TProfile& p = Profile();
  const TFacts f = FactsOf(*this, item);
  const bool no_del = p.SyncMethod.TwoWayNoDel;
  if (f.T) return DecideLeftover(item);
  if (f.UI && f.LE && f.RE && !f.D) return f.SAME ? AC_SKIP : AC_UPDATE_REMOTE;
  if (f.DI && f.LE && f.RE && !f.D) return f.SAME ? AC_SKIP : AC_UPDATE_LOCAL;
  if (!f.N && !f.Z) {
    // Not a deletion on the server: the new copy is there under its
    // temporary name. Sending the file again finishes the update.
    if (!f.RE && f.LE && !f.D && RemoteTempCopyExists(item)) return AC_ADD_REMOTE;
    if (!f.RE) return no_del ? AC_SKIP : AC_DELETE_LOCAL;
    if (!f.LE) return no_del ? AC_SKIP : AC_DELETE_REMOTE;
    if (f.D) return AC_SKIP;
    if (f.LC && f.RC) return f.SAME ? AC_SKIP : ConflictDownload(p);
    if (f.LC) return AC_UPDATE_REMOTE;
    if (f.RC) return AC_UPDATE_LOCAL;
    return AC_SKIP;
  }
  if (!f.RE) return AC_ADD_REMOTE;
  if (!f.LE) return AC_ADD_LOCAL;
  if (f.D) return AC_SKIP;
  return f.PS ? AC_SKIP : AC_UPDATE_REMOTE;
}

bool TProfileRun::RemoteTempCopyExists(TProfileNotify& item) {
  const std::string local = item.GetLocalPath();
  const std::string key = item.Key();
  // Keys lower-case A to Z only, so the local part keeps its length.
  const std::string temp_key = key.substr(0, local.size()) + kBufferFileExt + "<>" +
                               key.substr(local.size() + 2) + kBufferFileExt;
  TProfileNotify* temp = FileQueue().FindItem(temp_key);
  return temp && temp->RemoteExists();
}

// Another root of the same folder on the other side may still hold the
// file that this root lacks; then the other side's copy stays. Local side:
// local roots sharing one remote folder (a remote deletion is checked);
// remote side: remote roots sharing one local folder.
bool TProfileRun::GroupCheck(TProfileNotify& item, bool local_side) {
  const TProfileNotify* root = TopAncestor(item);
  const std::string root_path = local_side ? root->GetLocalPath() : root->GetRemotePathFTP();
  const uint32_t other_deletes = local_side ? AC_DELETE_REMOTE : AC_DELETE_LOCAL;
  const std::string key = item.Key();
  for (const std::string& group_path : local_side ? LocalGroup : RemoteGroup) {
    const std::string candidate = SwapRootInKey(key, root_path, group_path, local_side);
    if (candidate.empty()) continue;
    TProfileNotify* found = FileQueue().FindItem(candidate);
    if (!found || found == &item) continue;
    if (found->GetAction() == other_deletes) {
      Exclude(item);
      continue;
    }
    if (local_side ? found->LocalExists() : found->RemoteExists()) return true;
  }
  return false;
}

bool TProfileRun::LocalGroupCheck(TProfileNotify& item) {
  return GroupCheck(item, true);
}

bool TProfileRun::RemoteGroupCheck(TProfileNotify& item) {
  return GroupCheck(item, false);
}

void TProfileRun::DoBuildFileList(TProfileNotify* item) {
  const bool le = item->LocalExists();
  const bool re = item->RemoteExists();
  if (!le && !re) {
    Exclude(*item);
    return;
  }
  const uint32_t action = item->GetAction();
  if (((action & ~uint32_t(0x7F)) != 0 || item->Completed() || (action & CA_SKIP)) &&
      !(action & AC_MARK_UNCHANGED))
    ++SnapshotSkipped;
  const TExclude* exclude = Profile().Exclude.get();
  if (exclude && exclude->ExcludeOneSideFiles && !re) {
    Exclude(*item);
    return;
  }
  if (exclude && exclude->MatchRuntimeExclusion(item->GetRemotePathFTP())) {
    Exclude(*item);
    return;
  }
  if (action == AC_SKIP && (!le || !re)) {
    Exclude(*item);
    return;
  }
  if (item->IsExcluded()) return;
  UpdateSatistics(item);
  FileQueue().AddToHelperContainer(item);
  item->UpdateParentValidCount(1);
}

void TProfileRun::UpdateSatistics(TProfileNotify* item) {
  if (!item) {
    for (const auto& each : FileQueue().Items) UpdateSatistics(each.get());
    return;
  }
  const uint32_t action = item->GetAction();
  if (!(action & (AC_SKIP | CA_SKIP)) || item->IsRootDirectory()) {
    if (action & AC_ADD_LOCAL) {
      ++ScanedAdded;
      TotalBytesToCopy += item->GetRemoteSize();
    } else if (action & AC_ADD_REMOTE) {
      ++ScanedAdded;
      TotalBytesToCopy += item->GetLocalSize();
    } else if (action & AC_UPDATE_LOCAL) {
      ++ScanedUpdated;
      TotalBytesToCopy += item->GetRemoteSize();
    } else if (action & AC_UPDATE_REMOTE) {
      ++ScanedUpdated;
      TotalBytesToCopy += item->GetLocalSize();
    } else if (item->IsFile() && (action & AC_MARK_UNCHANGED)) {
      ++ScanedUpdated;
    } else if (action & (AC_DELETE_LOCAL | AC_DELETE_REMOTE)) {
      ++ScanedDeleted;
    }
    return;
  }
  ++ScanedSkipped;
  if (item->GetFinishedTime() == -1.0) item->SetFinishedTime(NowUTC());
  if (action & CA_SKIP) ++ScanedConflicted;
}

void TProfileRun::BuildFileList(bool check_filters) {
  ResetSatistics();
  TFileQueue& queue = FileQueue();
  queue.ClearHelpContainer();
  PreviousTime = NowUTC();
  const auto total = static_cast<int32_t>(queue.Items.size());
  const TExclude* exclude = Profile().Exclude.get();
  int32_t done = 0;
  for (const auto& each : queue.Items) {
    TProfileNotify* item = each.get();
    ++done;
    if (check_filters && exclude && exclude->IsExcluded(item->GetLocalPath()))
      item->SetPriority(kExcludedPriority);
    if (item->IsExcluded()) continue;
    DoBuildFileList(item);
    ReportScanProgress(done, total, false);
  }
  ReportScanProgress(done, total, true);
}

void TProfileRun::DumpActions() {
  TDebug* debug = TDebug::GetInstance();
  if (!debug->DebugMode()) return;
  debug->Output("[FILE QUEUE - ACTIONS - BEGIN]");
  const TComparisonRule rule = Profile().ComparisonRule;
  for (const auto& each : FileQueue().Items) {
    const TProfileNotify& item = *each;
    std::string line = item.ActionDesc();
    if (rule == crFileTime) {
      line += " | LC: " + Fixed15(item.GetLocalModified()) +
              ", LP: " + Fixed15(item.GetLastLocalModified()) +
              ", LSIZE: " + IntToStr(item.GetLocalSize()) +
              " | RC: " + Fixed15(item.GetRemoteModified()) +
              ", RP: " + Fixed15(item.GetLastRemoteModified()) +
              ", RSIZE: " + IntToStr(item.GetRemoteSize());
    } else if (rule == crFileSize) {
      line += " | LC: " + IntToStr(item.GetLocalSize()) +
              ", LP: " + IntToStr(item.GetLastLocalSize()) +
              " | RC: " + IntToStr(item.GetRemoteSize()) +
              ", RP: " + IntToStr(item.GetLastRemoteSize());
    } else {
      line +=
          " | LC: " + IntToStr(item.GetLocalCRC()) + ", LP: " + IntToStr(item.GetLastLocalCRC()) +
          " | RC: " + IntToStr(item.GetRemoteCRC()) + ", RP: " + IntToStr(item.GetLastRemoteCRC());
    }
    debug->Output(line + " | " + item.Key());
  }
  debug->Output("TOTAL: " + IntToStr(static_cast<int64_t>(FileQueue().Items.size())));
  debug->Output("[FILE QUEUE - ACTIONS - END]");
}

}  // namespace tw
