/*
 * Decides, once a run's actions are set, whether they would delete too large a share of the files
 * on either side. StopForMassDeletion counts the items with CountDecidedDeletions, puts both sides
 * to ExceedsMassDeletionLimit and records a run error for a side over the limit. Its true result
 * tells the caller to stop, so it has to be called after the actions are decided and before they
 * are carried out.
 */
#include "engine/mass_deletion.h"

#include "core/debug.h"
#include "core/res.h"
#include "engine/file_queue.h"
#include "engine/profile_notify.h"
#include "engine/profile_run.h"

namespace tw {

TDeletionCounts CountDecidedDeletions(const std::vector<std::unique_ptr<TProfileNotify>>& items) {
  TDeletionCounts c;
  for (const auto& each : items) {
    const TProfileNotify& item = *each;
    if (item.GetIsDirectory() || item.IsExcluded() || item.IsRealtime()) continue;
    const uint32_t action = item.GetAction();
    if (item.LocalExists()) {
      ++c.Local.Files;
      if (action & AC_DELETE_LOCAL) ++c.Local.Deletions;
    }
    // What the server listed now, not what a fast upload's snapshot says.
    if (item.GetRemoteModified() != -1.0) {
      ++c.Remote.Files;
      if (action & AC_DELETE_REMOTE) ++c.Remote.Deletions;
    }
  }
  return c;
}

bool ExceedsMassDeletionLimit(const TSideDeletions& side, int32_t percent, int32_t min_files) {
  if (percent <= 0 || side.Deletions <= min_files) return false;
  if (side.Files <= 0) return true;
  // Multiplying in 64 bits avoids both overflow and the rounding of a division. At 50 %, 51
  // deletions of 100 files give 5100 > 5000 and exceed the limit; 50 of 100 do not.
  return int64_t{side.Deletions} * 100 > int64_t{percent} * side.Files;
}

bool TProfileRun::StopForMassDeletion() {
  if (RunningType == rtPreview || AllowMassDeletion) return false;
  const int32_t percent = m_profile.MassDeletePercent;
  const int32_t min_files = m_profile.MassDeleteMinFiles;
  const TDeletionCounts counts = CountDecidedDeletions(file_queue_->Items);
  bool stop = false;
  // No early exit: a run over the limit on both sides reports both.
  for (const bool remote : {false, true}) {
    const TSideDeletions& side = remote ? counts.Remote : counts.Local;
    if (!ExceedsMassDeletionLimit(side, percent, min_files)) continue;
    std::string msg = ResFormat(remote ? "MassDeleteRemote" : "MassDeleteLocal",
                                {side.Deletions, side.Files, percent});
    // The user must learn why nothing happened, translated or not.
    if (msg.empty())
      msg = FormatText(
          "Mass deletion stopped: %d of %d %s files would be deleted (more than %d %%). Run once "
          "with /allowdeletions=1 to allow it, or set MassDeletePercent=0.",
          {side.Deletions, side.Files, remote ? "server" : "local", percent});
    DebugLog(msg);
    RecordRunError(esMassDeletion, msg);
    stop = true;
  }
  return stop;
}

}  // namespace tw
