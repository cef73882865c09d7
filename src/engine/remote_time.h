#pragma once
// Remote times that a listing gave to the minute or to the day. Such a time
// stands for every second of its unit, so it equals another time when both
// fall in the same unit (UTC minutes or UTC days).
#include <cstdint>

#include "platform/datetime.h"

namespace tw {

// The whole second (since 1899-12-30 UTC) a date-time lies in. Rounded to
// the millisecond first: 17:05:00 computed in days can land a hair below
// the second and would otherwise fall into 17:04.
int64_t WholeSecondOf(TDateTime t);

// The first second of the unit `t` lies in, for a precision of `precision`
// seconds (60 or 86400; anything up to 1 leaves the second as it is).
int64_t TimeUnitStart(TDateTime t, int32_t precision);

// Both times fall in the same unit of `precision` seconds. Not meant for
// precision 1, where the change rules compare the times exactly.
bool SameTimeUnit(TDateTime a, TDateTime b, int32_t precision);

}  // namespace tw
