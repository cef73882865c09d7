/*
 * Checks the conversions between calendar parts, TDateTime day counts, Unix times and local time.
 * A TDateTime counts days from 1899-12-30 with the time of day as its fraction, and the plain
 * tests pin that form down with known values, invalid parts and round trips. The DateTimeZone
 * tests run under a fixed time zone rule and cover the hours that daylight saving skips or
 * repeats. Comparisons that must be exact are mostly made in whole Unix milliseconds, because day
 * fractions are rarely exact in a double.
 */
#include "platform/datetime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <cmath>
#include <random>
#include <string>

namespace tw {
namespace {

// One moment as calendar parts and as its day count: 1899-12-31 12:00 is 1.5, one day and a half
// after day zero.
struct KnownDate {
  int y, m, d, h, n, s, ms;
  double value;
};

// Values as the stored formats hold them, including the odd form of days
// before 1899-12-30 (fraction counted forward from a negative day).
const KnownDate kKnown[] = {
    {1899, 12, 30, 0, 0, 0, 0, 0.0},
    {1899, 12, 31, 12, 0, 0, 0, 1.5},
    {1899, 12, 29, 6, 0, 0, 0, -1.25},
    {1970, 1, 1, 0, 0, 0, 0, 25569.0},
    {2024, 3, 5, 17, 30, 0, 0, 45356.0 + 17.5 / 24.0},
    {2000, 2, 29, 23, 59, 59, 999, 36585.0 + 86399999.0 / 86400000.0},
    {1, 1, 1, 0, 0, 0, 0, -693593.0},
    {9999, 12, 31, 0, 0, 0, 0, 2958465.0},
};

TEST(DateTime, KnownDatesEncodeAndDecode) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(std::to_string(k.y) + "-" + std::to_string(k.m) + "-" + std::to_string(k.d));
    // A value that no table row uses, so an encoder that left dt untouched would fail the
    // comparison.
    TDateTime dt = -999;
    ASSERT_TRUE(TryEncodeDateTime(k.y, k.m, k.d, k.h, k.n, k.s, k.ms, dt));
    // 1e-9 of a day is about 0.09 ms, so an error of a single millisecond is still caught.
    EXPECT_NEAR(dt, k.value, 1e-9);
    int y, m, d, h, n, s, ms;
    DecodeDateTime(k.value, &y, &m, &d, &h, &n, &s, &ms);
    EXPECT_EQ((std::array<int, 7>{y, m, d, h, n, s, ms}),
              (std::array<int, 7>{k.y, k.m, k.d, k.h, k.n, k.s, k.ms}));
  }
}

TEST(DateTime, InvalidPartsAreRejected) {
  // Covers leap years too: 2023 is not one, and neither is 1900, which divides by 100 but not by
  // 400. Hour 24, minute 60 and millisecond 1000 lie just past their ranges.
  const int bad[][7] = {{2023, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},
                        {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0},
                        {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 0, 1000},
                        {0, 1, 1, 0, 0, 0, 0},     {1900, 2, 29, 0, 0, 0, 0}};
  for (const auto& b : bad) {
    TDateTime dt = 0;
    EXPECT_FALSE(TryEncodeDateTime(b[0], b[1], b[2], b[3], b[4], b[5], b[6], dt))
        << b[0] << "-" << b[1] << "-" << b[2] << " " << b[3] << ":" << b[4] << ":" << b[5];
  }
  // The variant without a result flag returns 0.0 for invalid parts, which is also the valid date
  // 1899-12-30; callers that must tell them apart need TryEncodeDateTime.
  EXPECT_EQ(EncodeDateTime(2023, 2, 29), 0.0);
}

TEST(DateTime, GarbageValuesDecodeWithoutHarm) {
  // Values that are not finite or lie far out of range fall back to day zero. The null pointers
  // show that a caller may leave out parts it does not want.
  for (double v : {double(NAN), double(INFINITY), -double(INFINITY), 1e300, -1e300}) {
    int y = 0, m = 0, d = 0;
    DecodeDateTime(v, &y, &m, &d, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991230) << v;
  }
}

TEST(DateTime, UnixMillisecondsRoundTripExactly) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(42);
  // 1800 .. 2200, both sides of 1899-12-30 and of 1970.
  std::uniform_int_distribution<int64_t> dist(-5364662400000LL, 7258118400000LL);
  for (int i = 0; i < 20000; ++i) {
    const int64_t ms = dist(rng);
    // Near the year 2200 neighbouring doubles are about 0.001 ms apart, so the way back has to
    // round to the nearest millisecond; cutting could lose one.
    ASSERT_EQ(DateTimeToUnixMs(UnixMsToDateTime(ms)), ms) << ms;
  }
  // -2209161600000 is -25569 days of 86400000 ms, exactly day zero. One millisecond less falls on
  // the day before, where the whole part turns negative while the fraction still counts forward.
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{999}, int64_t{-2209161600000LL},
                     int64_t{-2209161600001LL}}) {
    EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(ms)), ms) << ms;
  }
}

TEST(DateTime, UnixSecondsAndNanoseconds) {
  EXPECT_EQ(UnixToDateTime(0), kUnixEpochDate);
  // Sub-millisecond parts are cut, never rounded up into the next second.
  EXPECT_EQ(DateTimeToUnixMs(UnixToDateTime(1, 999999999)), 1999);
  // 1 s and 999999999 ns become 1999 ms, which is still second 1.
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1, 999999999)), 1);
  // Seconds floor towards the past before 1970.
  EXPECT_EQ(DateTimeToUnix(UnixMsToDateTime(-500)), -1);
  // 45356 - 25569 is 19787 days; times 86400, plus 63000 s for 17:30, that gives 1709659800.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 3, 5, 17, 30)), 1709659800);
}

TEST(DateTime, DatePartsAndWeekday) {
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 17, 30);
  EXPECT_EQ(DateOf(dt), 45356.0);
  EXPECT_NEAR(TimeOf(dt), 17.5 / 24.0, 1e-12);
  // -1.25 is day -1 plus a quarter day forward, 06:00 on 1899-12-29. A plain floor would give -2
  // instead.
  EXPECT_EQ(DateOf(-1.25), -1.0);
  EXPECT_NEAR(TimeOf(-1.25), 0.25, 1e-12);
  EXPECT_EQ(DayOfWeek(dt), 3);   // Tuesday
  EXPECT_EQ(DayOfWeek(0.0), 7);  // Saturday
  // Days run from 1 for Sunday to 7 for Saturday, so the day before day zero is a Friday, 6.
  EXPECT_EQ(DayOfWeek(-1.25), 6);
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
}

// Replaces TZ for the length of a test. The rule puts winter time one hour and summer time two
// hours ahead of UTC, changing on the last Sundays of March and October, both at 01:00 UTC.
class DateTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
    // Central European rules written out, so no time zone data is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library read the new TZ; localtime_r need not do so by itself.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // An unset TZ means the system's zone while an empty one means UTC, so the two must be restored
  // differently.
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(DateTimeZone, ConvertsThroughDaylightSavingTime) {
  struct Case {
    const char* what;
    TDateTime utc, local;
  };
  const Case cases[] = {
      {"winter", EncodeDateTime(2024, 1, 15, 12, 0, 0, 250),
       EncodeDateTime(2024, 1, 15, 13, 0, 0, 250)},
      {"summer", EncodeDateTime(2024, 7, 15, 12, 0), EncodeDateTime(2024, 7, 15, 14, 0)},
      {"last winter second", EncodeDateTime(2024, 3, 31, 0, 59, 59),
       EncodeDateTime(2024, 3, 31, 1, 59, 59)},
      {"first summer second", EncodeDateTime(2024, 3, 31, 1, 0, 0),
       EncodeDateTime(2024, 3, 31, 3, 0, 0)},
      {"day change", EncodeDateTime(2024, 12, 31, 23, 30), EncodeDateTime(2025, 1, 1, 0, 30)},
  };
  // Both directions can be checked from one table because none of these local times is skipped or
  // repeated.
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToUnixMs(UTCToLocal(c.utc)), DateTimeToUnixMs(c.local)) << c.what;
    EXPECT_EQ(DateTimeToUnixMs(LocalToUTC(c.local)), DateTimeToUnixMs(c.utc)) << c.what;
  }
}

// Here a local time has no single UTC time. On 2024-10-27 both 00:30 and 01:30 UTC show as 02:30,
// so converting the second to local time and back yields the first.
TEST_F(DateTimeZone, RepeatedAndSkippedLocalHours) {
  // 02:30 happens twice on 2024-10-27: the first is still summer time.
  EXPECT_EQ(DateTimeToUnixMs(LocalToUTC(EncodeDateTime(2024, 10, 27, 2, 30))),
            DateTimeToUnixMs(EncodeDateTime(2024, 10, 27, 0, 30)));
  // Both UTC instants show as 02:30 local.
  EXPECT_EQ(DateTimeToUnixMs(UTCToLocal(EncodeDateTime(2024, 10, 27, 1, 30))),
            DateTimeToUnixMs(EncodeDateTime(2024, 10, 27, 2, 30)));
  // 02:30 does not exist on 2024-03-31; it moves forward by the hour.
  const TDateTime utc = LocalToUTC(EncodeDateTime(2024, 3, 31, 2, 30));
  // The skipped 02:30 is taken with the winter offset, giving 01:30 UTC, which summer time shows
  // as 03:30.
  EXPECT_EQ(DateTimeToUnixMs(UTCToLocal(utc)),
            DateTimeToUnixMs(EncodeDateTime(2024, 3, 31, 3, 30)));
}

// Differs from LocalToUTC inside the gap: 02:30:15.500 does not move on by an hour but maps to
// 01:00 UTC, the moment the gap ends. Every skipped time thus falls due at the same instant.
TEST_F(DateTimeZone, WallClockTimesMapToTheInstantASchedulerWaitsFor) {
  struct Case {
    const char* what;
    TDateTime local, utc;
  };
  const Case cases[] = {
      {"winter", EncodeDateTime(2024, 1, 15, 13, 0, 0, 250),
       EncodeDateTime(2024, 1, 15, 12, 0, 0, 250)},
      {"last second before the gap", EncodeDateTime(2024, 3, 31, 1, 59, 59),
       EncodeDateTime(2024, 3, 31, 0, 59, 59)},
      // Times the clocks skip are due when the gap ends.
      {"start of the gap", EncodeDateTime(2024, 3, 31, 2, 0), EncodeDateTime(2024, 3, 31, 1, 0)},
      {"inside the gap", EncodeDateTime(2024, 3, 31, 2, 30, 15, 500),
       EncodeDateTime(2024, 3, 31, 1, 0)},
      {"end of the gap", EncodeDateTime(2024, 3, 31, 3, 0), EncodeDateTime(2024, 3, 31, 1, 0)},
      // Times shown twice are due the first time.
      {"repeated hour", EncodeDateTime(2024, 10, 27, 2, 30), EncodeDateTime(2024, 10, 27, 0, 30)},
      {"after the repeated hour", EncodeDateTime(2024, 10, 27, 3, 0),
       EncodeDateTime(2024, 10, 27, 2, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WallClockToUnixMs(c.local), DateTimeToUnixMs(c.utc)) << c.what;
}

// The clock stands at 03:00 from 01:00 to 02:00 UTC on 2024-10-27 and then runs on, so 02:00:01
// UTC shows 03:00:01. It does not step back, and a time in the repeated hour comes up once.
TEST_F(DateTimeZone, ScheduleClockDoesNotShowARepeatedHourTwice) {
  struct Case {
    const char* what;
    TDateTime utc, clock;
  };
  const Case cases[] = {
      {"ordinary", EncodeDateTime(2024, 7, 1, 10, 0, 0, 5),
       EncodeDateTime(2024, 7, 1, 12, 0, 0, 5)},
      {"first pass", EncodeDateTime(2024, 10, 27, 0, 30), EncodeDateTime(2024, 10, 27, 2, 30)},
      {"second pass begins", EncodeDateTime(2024, 10, 27, 1, 0),
       EncodeDateTime(2024, 10, 27, 3, 0)},
      {"second pass", EncodeDateTime(2024, 10, 27, 1, 59, 59), EncodeDateTime(2024, 10, 27, 3, 0)},
      {"after it", EncodeDateTime(2024, 10, 27, 2, 0, 1), EncodeDateTime(2024, 10, 27, 3, 0, 1)},
      {"after the gap", EncodeDateTime(2024, 3, 31, 1, 0), EncodeDateTime(2024, 3, 31, 3, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DateTimeToUnixMs(ScheduleClockAt(DateTimeToUnixMs(c.utc))), DateTimeToUnixMs(c.clock))
        << c.what;
}

TEST(DateTime, NowIsCurrent) {
  const int64_t before = static_cast<int64_t>(time(nullptr));
  // Both sides are whole seconds, so now cannot be below before; the two seconds above leave room
  // for a slow run.
  const int64_t now = DateTimeToUnix(NowUTC());
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
}  // namespace tw
