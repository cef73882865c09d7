#pragma once
// The mass-deletion guard: a run that would delete a large share of the
// files on one side (a server folder emptied by mistake, an unmounted disk
// that still lists as an empty folder) stops before it changes anything,
// unless the user allows it for that run.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tw {

class TProfileNotify;

// One side of a run: the files it listed and how many of them the decided
// actions delete.
struct TSideDeletions {
  int32_t Files = 0;
  int32_t Deletions = 0;
};

struct TDeletionCounts {
  TSideDeletions Local;
  TSideDeletions Remote;
};

// Counts over the items a run decided: files only (a folder goes with its
// files, which are counted themselves), excluded items left out (a filter or
// an unlisted folder keeps them from being touched), real-time items left
// out (they belong to no scan).
TDeletionCounts CountDecidedDeletions(const std::vector<std::unique_ptr<TProfileNotify>>& items);

// More than `min_files` deletions that are also more than `percent` % of the
// side's files. A side that listed no files has no share to compare: the
// count alone decides there. percent 0 turns the guard off.
bool ExceedsMassDeletionLimit(const TSideDeletions& side, int32_t percent, int32_t min_files);

}  // namespace tw
