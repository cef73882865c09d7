#include "platform/datetime.h"

#include <time.h>

#include <cmath>
#include <mutex>

namespace tw {

namespace {

// 0001-01-01 and the day after 9999-12-31: values outside are garbage (a
// damaged file) and are read as 0 rather than overflowing an integer.
constexpr double kMinDate = -693593.0;
constexpr double kMaxDate = 2958466.0;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr int64_t kEpochDays = 25569;

// Milliseconds on a straight time line from 1899-12-30 00:00. The stored
// form is not straight before that day (the fraction counts forward from the
// start of a negative day), which this undoes.
int64_t ToLinearMs(TDateTime dt) {
  if (!std::isfinite(dt) || dt < kMinDate || dt > kMaxDate) return 0;
  const double days = std::trunc(dt);
  const int64_t frac_ms = std::llround(std::fabs(dt - days) * static_cast<double>(kMsPerDay));
  return static_cast<int64_t>(days) * kMsPerDay + frac_ms;
}

TDateTime FromLinearMs(int64_t ms) {
  const int64_t days = FloorDiv(ms, kMsPerDay);
  const int64_t rem = ms - days * kMsPerDay;
  const double frac = static_cast<double>(rem) / static_cast<double>(kMsPerDay);
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

void EnsureTzSet() {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

// Offset of local time from UTC, in seconds, at a UTC instant.
int64_t LocalOffsetAt(int64_t unix_sec) {
  EnsureTzSet();
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return tmv.tm_gmtoff;
}

}  // namespace

TDateTime UnixMsToDateTime(int64_t ms) {
  return FromLinearMs(ms + kEpochDays * kMsPerDay);
}

int64_t DateTimeToUnixMs(TDateTime dt) {
  return ToLinearMs(dt) - kEpochDays * kMsPerDay;
}

TDateTime UnixToDateTime(int64_t sec, int32_t nsec) {
  return UnixMsToDateTime(sec * 1000 + FloorDiv(nsec, 1000000));
}

int64_t DateTimeToUnix(TDateTime dt) {
  return FloorDiv(DateTimeToUnixMs(dt), 1000);
}

TDateTime NowUTC() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToDateTime(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

TDateTime NowLocal() {
  return UTCToLocal(NowUTC());
}

TDateTime UTCToLocal(TDateTime utc) {
  const int64_t ms = DateTimeToUnixMs(utc);
  return UnixMsToDateTime(ms + LocalOffsetAt(FloorDiv(ms, 1000)) * 1000);
}

namespace {

struct TLocalMatch {
  int64_t first;  // UTC second at which the clock first shows the time
  // The clocks skip the time; first is then the time moved forward by the
  // gap, and earliest the time moved back by it.
  bool skipped;
  int64_t earliest;
};

TLocalMatch FirstInstantShowing(int64_t local_sec) {
  // The offsets a day before and after bracket any one transition; a
  // candidate is valid when its own offset maps it back to the local time.
  const int64_t before = LocalOffsetAt(local_sec - 86400);
  const int64_t after = LocalOffsetAt(local_sec + 86400);
  const int64_t t1 = local_sec - before;
  const int64_t t2 = local_sec - after;
  const bool ok1 = LocalOffsetAt(t1) == before;
  const bool ok2 = LocalOffsetAt(t2) == after;
  if (ok1 && ok2) return {t1 < t2 ? t1 : t2, false, 0};  // repeated hour: its first occurrence
  if (ok2) return {t2, false, 0};
  // Skipped hour (or no change): the offset before the jump moves it forward.
  return {t1, !ok1, t2};
}

// The first second in (lo, hi] whose offset differs from lo's; hi when the
// offset of lo holds throughout. Transitions fall on whole seconds.
int64_t TransitionBetween(int64_t lo, int64_t hi) {
  const int64_t from = LocalOffsetAt(lo);
  if (LocalOffsetAt(hi) == from) return hi;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (LocalOffsetAt(mid) == from)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

}  // namespace

TDateTime LocalToUTC(TDateTime local) {
  const int64_t ms = DateTimeToUnixMs(local);
  const int64_t sec = FloorDiv(ms, 1000);
  return UnixMsToDateTime(ms + (FirstInstantShowing(sec).first - sec) * 1000);
}

int64_t WallClockToUnixMs(TDateTime local) {
  const int64_t ms = DateTimeToUnixMs(local);
  const int64_t sec = FloorDiv(ms, 1000);
  const TLocalMatch m = FirstInstantShowing(sec);
  if (!m.skipped) return ms + (m.first - sec) * 1000;
  // The clock jumps over the time: it is due the moment the gap ends.
  return TransitionBetween(m.earliest, m.first) * 1000;
}

TDateTime ScheduleClockAt(int64_t unix_ms) {
  const int64_t sec = FloorDiv(unix_ms, 1000);
  const int64_t local_ms = unix_ms + LocalOffsetAt(sec) * 1000;
  const int64_t first_ms = WallClockToUnixMs(UnixMsToDateTime(local_ms));
  if (first_ms >= unix_ms) return UnixMsToDateTime(local_ms);
  // Second pass through a repeated stretch: it ends where the first pass
  // ended, at the transition seen with the offset of the first pass.
  const int64_t first_sec = FloorDiv(first_ms, 1000);
  const int64_t transition = TransitionBetween(first_sec, sec);
  return UnixMsToDateTime((transition + LocalOffsetAt(first_sec)) * 1000);
}

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool TryEncodeDateTime(int y, int m, int d, int h, int n, int s, int ms, TDateTime& out) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
  const int64_t days =
      DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + kEpochDays;
  const int64_t tod = ((static_cast<int64_t>(h) * 60 + n) * 60 + s) * 1000 + ms;
  out = FromLinearMs(days * kMsPerDay + tod);
  return true;
}

TDateTime EncodeDateTime(int y, int m, int d, int h, int n, int s, int ms) {
  TDateTime dt = 0;
  return TryEncodeDateTime(y, m, d, h, n, s, ms, dt) ? dt : 0.0;
}

void DecodeDateTime(TDateTime dt, int* y, int* m, int* d, int* h, int* n, int* s, int* ms) {
  const int64_t lin = ToLinearMs(dt);
  const int64_t days = FloorDiv(lin, kMsPerDay);
  int64_t tod = lin - days * kMsPerDay;
  int yy, mm, dd;
  CivilFromDays(days - kEpochDays, yy, mm, dd);
  if (y) *y = yy;
  if (m) *m = mm;
  if (d) *d = dd;
  if (ms) *ms = static_cast<int>(tod % 1000);
  tod /= 1000;
  if (s) *s = static_cast<int>(tod % 60);
  tod /= 60;
  if (n) *n = static_cast<int>(tod % 60);
  if (h) *h = static_cast<int>(tod / 60);
}

TDateTime DateOf(TDateTime dt) {
  return static_cast<double>(FloorDiv(ToLinearMs(dt), kMsPerDay));
}

TDateTime TimeOf(TDateTime dt) {
  const int64_t lin = ToLinearMs(dt);
  return static_cast<double>(lin - FloorDiv(lin, kMsPerDay) * kMsPerDay) /
         static_cast<double>(kMsPerDay);
}

int DayOfWeek(TDateTime dt) {
  // 1899-12-30 was a Saturday.
  const int64_t days = FloorDiv(ToLinearMs(dt), kMsPerDay);
  return static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
}

}  // namespace tw
