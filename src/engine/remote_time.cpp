/*
 * Reduces date-times to whole seconds and then to the start of their unit, so that times known to
 * different precision can be compared by integer equality.
 */
#include "engine/remote_time.h"

#include <cmath>

namespace tw {

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division truncates toward zero, but times before the epoch must round down: -1 / 60
  // gives 0, corrected here to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int64_t WholeSecondOf(TDateTime t) {
  return FloorDiv(std::llround(t * 86400000.0), 1000);
}

int64_t TimeUnitStart(TDateTime t, int32_t precision) {
  const int64_t s = WholeSecondOf(t);
  return precision > 1 ? FloorDiv(s, precision) * precision : s;
}

bool SameTimeUnit(TDateTime a, TDateTime b, int32_t precision) {
  return TimeUnitStart(a, precision) == TimeUnitStart(b, precision);
}

}  // namespace tw
