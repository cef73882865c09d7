// Comparison and action building: every item of the run gets its action from
// the rules of the profile's sync method, is counted and, when it has work,
// goes into the set the queue executes.
#include <cstdio>

#include "core/debug.h"
#include "core/filters.h"
#include "core/path_utils.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "engine/comparison.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "engine/snapshot.h"
#include "engine/work_action.h"
#include "platform/datetime.h"

namespace tw {

namespace {

// Excluding keeps the action that was decided so far.
uint32_t Exclude(TProfileNotify& item) {
  item.SetPriority(kExcludedPriority);
  return item.GetAction();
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
  previous_time_ = NowUTC();
  const auto total = static_cast<int32_t>(queue.Items.size());
  // A leftover temporary file is decided last: it may go only when no
  // transfer of this run writes it.
  std::vector<TProfileNotify*> leftovers;
  temp_names_written_.clear();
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
  const TDecision decision = Decide(item, p, *this);
  if (decision.exclude) item.SetPriority(kExcludedPriority);
  if (decision.excluded_early) return;
  uint32_t action = decision.action;
  // A folder that holds a skipped server link cannot go, and trying would
  // fail on every run.
  if ((action & (AC_DELETE_LOCAL | AC_DELETE_REMOTE)) && folders_with_skipped_links_.count(&item))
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
      temp_names_written_.insert(RemoteTempName(item.RemotePathFTPTemp()));
    if (a & (AC_ADD_LOCAL | AC_UPDATE_LOCAL | AC_CONFLICT))
      temp_names_written_.insert(LocalTempName(item.LocalPathTemp()));
  }
}

bool TProfileRun::TempNameWritten(const TProfileNotify& item) {
  return (item.LocalExists() && temp_names_written_.count(LocalTempName(item.GetLocalPath()))) ||
         (item.RemoteExists() &&
          temp_names_written_.count(RemoteTempName(item.GetRemotePathFTP())));
}

bool TProfileRun::FirstRun() const {
  return IsFirstRun();
}

TTransferJournal::TDirection TProfileRun::Interrupted(const TProfileNotify& item) {
  return Snapshot().Journal().Interrupted(item);
}

bool TProfileRun::RemoteTempCopyExists(const TProfileNotify& item) {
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
TComparisonContext::TOtherRoots TProfileRun::OtherRoots(const TProfileNotify& item,
                                                        bool local_side) {
  TOtherRoots answer;
  const TProfileNotify* root = TopAncestor(item);
  const std::string root_path = local_side ? root->GetLocalPath() : root->GetRemotePathFTP();
  const uint32_t other_deletes = local_side ? AC_DELETE_REMOTE : AC_DELETE_LOCAL;
  const std::string key = item.Key();
  for (const std::string& group_path : local_side ? local_group_ : remote_group_) {
    const std::string candidate = SwapRootInKey(key, root_path, group_path, local_side);
    if (candidate.empty()) continue;
    TProfileNotify* found = FileQueue().FindItem(candidate);
    if (!found || found == &item) continue;
    if (found->GetAction() == other_deletes) {
      answer.deleting = true;
      continue;
    }
    if (local_side ? found->LocalExists() : found->RemoteExists()) {
      answer.holds = true;
      return answer;
    }
  }
  return answer;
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
  previous_time_ = NowUTC();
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
