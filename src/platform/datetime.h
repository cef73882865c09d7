#pragma once
// Date-times as the stored formats keep them: days since 1899-12-30 in a
// double, the time of day as the fraction. Values before that day follow the
// classic rule (the fraction counts forward from the day's start whatever
// the sign), so -1.25 is 1899-12-29 06:00.
// Everything inside the engine is UTC; only texts for people are local.
#include <cstdint>

namespace tw {

using TDateTime = double;

constexpr TDateTime kUnixEpochDate = 25569.0;  // 1970-01-01
constexpr int64_t kMsPerDay = 86400000;

TDateTime NowUTC();
TDateTime NowLocal();

// Whole milliseconds: a file time survives the trip through a TDateTime and
// back exactly to the millisecond; finer parts are dropped (truncated).
TDateTime UnixToDateTime(int64_t sec, int32_t nsec = 0);
// Seconds since 1970 (floor), after rounding the value to the millisecond.
int64_t DateTimeToUnix(TDateTime dt);
TDateTime UnixMsToDateTime(int64_t ms);
int64_t DateTimeToUnixMs(TDateTime dt);

// Through the process time zone, daylight saving time included. A local
// time that occurs twice when the clocks go back takes the first instance;
// one that does not exist is moved forward by the gap.
TDateTime UTCToLocal(TDateTime utc);
TDateTime LocalToUTC(TDateTime local);

// Schedules are kept in wall-clock time ("daily at 09:00" stays 09:00 across
// daylight saving changes); a scheduler computes due times with these two
// and waits on real time.
//
// The real instant (Unix milliseconds) at which the local clock shows
// `local`. A time the clocks show twice (when they go back) maps to its first
// occurrence; a time they skip (when they go forward) maps to the moment the
// gap ends, the first valid moment after it.
int64_t WallClockToUnixMs(TDateTime local);
// The wall-clock time to compute due times from at the real instant unix_ms.
// It is the local time, except while the clocks show an hour for the second
// time: then it is the wall-clock time at which that repeated stretch ends, so
// that times already passed once are not due again (a doubled hour runs once).
TDateTime ScheduleClockAt(int64_t unix_ms);

// Year 1..9999, month 1..12, hour 0..23, minute and second 0..59, ms 0..999.
bool TryEncodeDateTime(int y, int m, int d, int h, int n, int s, int ms, TDateTime& out);
// Out-of-range parts give 0 (1899-12-30); use TryEncodeDateTime to detect them.
TDateTime EncodeDateTime(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0);
// Rounds to the nearest millisecond. Any out pointer may be null.
void DecodeDateTime(TDateTime dt, int* y, int* m, int* d, int* h, int* n, int* s, int* ms);

TDateTime DateOf(TDateTime dt);  // midnight of the same day
TDateTime TimeOf(TDateTime dt);  // time of day only (0 <= t < 1)
// 1 = Sunday ... 7 = Saturday, as the schedule formats count.
int DayOfWeek(TDateTime dt);
bool IsLeapYear(int y);
int DaysInMonth(int y, int m);

}  // namespace tw
