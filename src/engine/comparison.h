#pragma once
// The comparison rules: from an item's two sides now, what the last sync
// recorded and the profile's options, the action a run takes for it. A
// pure function of its inputs; what it needs to know about other items of
// the run and about earlier runs it asks of a TComparisonContext, which the
// run answers from its queue, its snapshot and its journal.
#include <cstdint>

#include "engine/transfer_journal.h"

namespace tw {

class TProfile;
class TProfileNotify;

class TComparisonContext {
 public:
  virtual ~TComparisonContext() = default;
  // No live snapshot: the profile's first run.
  virtual bool FirstRun() const = 0;
  // An earlier run's transfer of the item that was cut off, if any.
  virtual TTransferJournal::TDirection Interrupted(const TProfileNotify& item) = 0;
  // The server holds the new copy of this file under its temporary name (an
  // update stopped between removing the old copy and renaming the new one).
  virtual bool RemoteTempCopyExists(const TProfileNotify& item) = 0;
  // A transfer of this run writes the temporary name this item holds, on
  // the side that holds it. Asked of leftovers only, after every other item
  // is decided.
  virtual bool TempNameWritten(const TProfileNotify& item) = 0;
  // Another root of the same folder on the other side (local_side: local
  // roots sharing one remote folder; else remote roots sharing one local
  // folder). `holds`: one still holds the file this root lacks, so the
  // other side's copy stays. `deleting`: one deletes it on the other side.
  struct TOtherRoots {
    bool holds = false;
    bool deleting = false;
  };
  virtual TOtherRoots OtherRoots(const TProfileNotify& item, bool local_side) = 0;
};

struct TDecision {
  uint32_t action = 0;
  // Left out of the run; `action` is then the one decided so far.
  bool exclude = false;
  // Left out before any action is set: the item keeps its action.
  bool excluded_early = false;
};

// The action of one item under the rules of the profile's sync method.
TDecision Decide(const TProfileNotify& item, const TProfile& profile, TComparisonContext& context);

// The local copy carries the time a download of the remote file gives it,
// within 3 s and at the remote time's precision.
bool LocalTimeAsStamped(const TProfileNotify& item, const TProfile& p);

}  // namespace tw
