/*
 * Checks how dates, times and numbers are written as text and read back under different locales.
 * Simple cases switch the process locale through ScopedLocale. Languages that may not be installed
 * are covered by handing their format strings to FormsFromLangInfo, whose result then drives both
 * FormatWith and ParseWith. GermanLocale finally compiles a real locale and goes through
 * InitProcessLocale, so the public functions are tested with a comma as decimal sign. Locale
 * settings belong to the whole process, which is why each change is undone after the test.
 */
#include "platform/locale_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

// glibc keeps the LOCPATH search list that newlocale builds; only tests set
// LOCPATH, so the leak checker is told to ignore that one allocation.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:argz_add_sep\n";
}

namespace tw {
namespace {

// Runs a test under one locale and puts the previous one back.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    // A null name only asks for the current locale. The returned text may be overwritten by the
    // next setlocale call, so it is copied before the switch.
    const char* old = std::setlocale(LC_ALL, nullptr);
    old_ = old ? old : "C";
    // If the locale is not installed, setlocale returns null and changes nothing, so the
    // destructor merely sets the same locale again.
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

class CLocales : public ::testing::TestWithParam<const char*> {};

TEST_P(CLocales, IsoFormsRoundTripToTheSecond) {
  ScopedLocale loc(GetParam());
  if (!loc.ok()) GTEST_SKIP() << GetParam() << " is not installed";
  // The 987 ms must be cut off, not rounded up to second 13. For the same reason the value read
  // back is compared in whole seconds.
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 17, 30, 12, 987);
  EXPECT_EQ(DateTimeToStr(dt), "2024-03-05 17:30:12");
  EXPECT_EQ(DateToStr(dt), "2024-03-05");
  EXPECT_EQ(TimeToStr(dt), "17:30:12");
  TDateTime back = 0;
  ASSERT_TRUE(TryStrToDateTime(DateTimeToStr(dt), back));
  EXPECT_EQ(DateTimeToUnix(back), DateTimeToUnix(dt));
  EXPECT_EQ(DecimalSeparator(), ".");
  EXPECT_EQ(ThousandSeparator(), ",");
}

INSTANTIATE_TEST_SUITE_P(Locale, CLocales, ::testing::Values("C", "POSIX", "C.UTF-8"));

TEST(LocaleText, ReadsOtherFormsAndRejectsNonsense) {
  ScopedLocale loc("C");
  struct Case {
    const char* text;
    bool ok;
    TDateTime expected;
  };
  // Parts left out count as zero, so a date alone means midnight. Days that do not exist, hour 24,
  // a five-digit year and text left over at the end make the whole input fail.
  const Case cases[] = {
      {"2024-03-05", true, EncodeDateTime(2024, 3, 5)},
      {"  2024-03-05 07:08:09 ", true, EncodeDateTime(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T07:08:09", true, EncodeDateTime(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05 07:08", true, EncodeDateTime(2024, 3, 5, 7, 8)},
      {"2024-3-5 7:08:09", true, EncodeDateTime(2024, 3, 5, 7, 8, 9)},
      {"", false, 0},
      {"yesterday", false, 0},
      {"2024-02-30", false, 0},
      {"2024-03-05 24:00:00", false, 0},
      {"2024-03-05 07:08:09 junk", false, 0},
      {"20240-03-05", false, 0},
  };
  for (const auto& c : cases) {
    TDateTime out = -1;
    EXPECT_EQ(TryStrToDateTime(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(DateTimeToUnix(out), DateTimeToUnix(c.expected)) << c.text;
    }
  }
}

// Locale data of languages that are not installed here, as glibc gives it.
struct LangCase {
  const char* name;
  const char* d_fmt;
  const char* t_fmt;
  // Both markers are empty for languages that use only the 24-hour clock.
  const char* am;
  const char* pm;
  const char* date_text;  // 2024-03-05
  const char* time_text;  // 17:30:12
};

// A form that cannot be read back without doubt gives way to the ISO form. With "%-d1%-m%Y", for
// example, 5 March 2024 would become "5132024", where the day could be 5 or 51. Twelve-hour times
// without distinct markers and forms without seconds lose information in the same way. A two-digit
// year is widened to four digits instead, and the rest of that form is kept.
const LangCase kLangs[] = {
    {"en_US", "%m/%d/%Y", "%I:%M:%S %p", "AM", "PM", "03/05/2024", "05:30:12 PM"},
    {"de_DE", "%d.%m.%Y", "%T", "", "", "05.03.2024", "17:30:12"},
    {"en_GB two-digit year", "%d/%m/%y", "%T", "am", "pm", "05/03/2024", "17:30:12"},
    {"ja_JP", "%Y年%m月%d日", "%H時%M分%S秒", "午前", "午後", "2024年03月05日", "17時30分12秒"},
    {"hu_HU", "%Y. %m. %d.", "%H:%M:%S", "", "", "2024. 03. 05.", "17:30:12"},
    {"letters in the form", "%d-%m-%Y", "%Hh%Mm%Ss", "", "", "05-03-2024", "17h30m12s"},
    {"no padding", "%-d/%-m/%Y", "%-I:%M:%S %p", "a.m.", "p.m.", "5/3/2024", "5:30:12 p.m."},
    {"unknown conversion", "%a %b %e", "%X", "", "", "2024-03-05", "17:30:12"},
    {"12-hour without markers", "%F", "%I:%M:%S", "", "", "2024-03-05", "17:30:12"},
    {"no seconds", "%F", "%H:%M", "", "", "2024-03-05", "17:30:12"},
    {"unpadded number before a digit", "%-d1%-m%Y", "%T", "", "", "2024-03-05", "17:30:12"},
    {"markers differing in case only", "%F", "%I:%M:%S %p", "am", "AM", "2024-03-05", "17:30:12"},
};

TEST(LocaleText, RegionalFormsWriteAndReadBack) {
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 17, 30, 12, 400);
  for (const auto& l : kLangs) {
    SCOPED_TRACE(l.name);
    auto f = locale_detail::FormsFromLangInfo(l.d_fmt, l.t_fmt, l.am, l.pm);
    EXPECT_EQ(locale_detail::FormatWith(f, dt, true, false), l.date_text);
    EXPECT_EQ(locale_detail::FormatWith(f, dt, false, true), l.time_text);
    // Every hour of a day, so that both halves of a 12-hour clock and
    // midnight and noon are read back.
    for (int h = 0; h < 24; ++h) {
      // Day 31 cannot pass as a month, so a reader that swaps the two fails here instead of
      // returning another valid date.
      const TDateTime t = EncodeDateTime(2024, 12, 31, h, 5, 59);
      const std::string text = locale_detail::FormatWith(f, t, true, true);
      TDateTime back = 0;
      ASSERT_TRUE(locale_detail::ParseWith(f, text, back)) << text;
      EXPECT_EQ(DateTimeToUnix(back), DateTimeToUnix(t)) << text;
    }
  }
}

TEST(LocaleText, ShortTimeDropsTheSecondsWithTheirSeparatorOrUnit) {
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 17, 30, 12);
  // Which neighbour goes with the seconds depends on the form. In "%T" it is the colon before
  // them, while in "%H時%M分%S秒" it is the unit after them, and the minutes keep theirs. A marker
  // behind the seconds stays, along with its space.
  const struct {
    const char* t_fmt;
    const char* text;
  } cases[] = {
      {"%T", "17:30"},         {"%I:%M:%S %p", "05:30 PM"},
      {"%H.%M.%S", "17.30"},   {"%H時%M分%S秒", "17時30分"},
      {"%Hh%Mm%Ss", "17h30m"},
  };
  for (const auto& c : cases) {
    auto f = locale_detail::FormsFromLangInfo("%F", c.t_fmt, "AM", "PM");
    f.time = locale_detail::ShortTimePattern(f.time);
    EXPECT_EQ(locale_detail::FormatWith(f, dt, false, true), c.text) << c.t_fmt;
  }
  EXPECT_EQ(ShortTimeToStr(dt), "17:30");  // C locale
}

TEST(LocaleText, TwelveHourClockAtMidnightAndNoon) {
  auto f = locale_detail::FormsFromLangInfo("%m/%d/%Y", "%I:%M:%S %p", "AM", "PM");
  EXPECT_EQ(locale_detail::FormatWith(f, EncodeDateTime(2024, 1, 1, 0, 5), false, true),
            "12:05:00 AM");
  EXPECT_EQ(locale_detail::FormatWith(f, EncodeDateTime(2024, 1, 1, 12, 5), false, true),
            "12:05:00 PM");
  TDateTime back = 0;
  // With markers in the form, the hour must lie within 1 to 12 and the marker must be present, as
  // 01:05 alone could be night or afternoon. Case and padding are not strict: "1:05:00 pm" reads
  // as 13:05.
  EXPECT_FALSE(locale_detail::ParseWith(f, "01/01/2024 13:05:00 PM", back));
  EXPECT_FALSE(locale_detail::ParseWith(f, "01/01/2024 01:05:00", back));
  ASSERT_TRUE(locale_detail::ParseWith(f, "01/01/2024 1:05:00 pm", back));
  EXPECT_EQ(DateTimeToUnix(back), DateTimeToUnix(EncodeDateTime(2024, 1, 1, 13, 5)));
}

TEST(LocaleText, FormatNumberInC) {
  ScopedLocale loc("C");
  struct Case {
    double v;
    int decimals;
    bool thousands;
    const char* expected;
  };
  // 999 and 1000 sit on either side of the first group separator. A negative value that rounds to
  // zero loses its sign, so -0.001 with two decimals gives "0.00".
  const Case cases[] = {
      {1234567.891, 2, true, "1,234,567.89"},
      {1234567.891, 2, false, "1234567.89"},
      {999, 0, true, "999"},
      {1000, 0, true, "1,000"},
      {-1234.56, 1, true, "-1,234.6"},
      {-0.001, 2, true, "0.00"},
      {0.5, 0, true, "0"},  // halves go to even, as the C library does
      {123456789012.0, 0, true, "123,456,789,012"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatNumber(c.v, c.decimals, c.thousands), c.expected) << c.v;
}

// A real locale other than C, compiled into a scratch folder (nothing is
// installed); skipped where the locale sources or localedef are missing.
class GermanLocale : public ::testing::Test {
 protected:
  // Compiling is slow, so it happens once for all tests of the fixture, and the outcome is kept in
  // built_. The locale name is appended directly to the folder, which therefore has to end in "/".
  // The slash also makes localedef write to that path, not to the system's locale store.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string cmd =
        "localedef -i de_DE -f UTF-8 " + dir_->path() + "de_DE.UTF-8 >/dev/null 2>&1";
    built_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "cannot compile de_DE.UTF-8 here";
    // Only the environment changes here. The test itself must call InitProcessLocale to make the
    // process take up the new locale.
    setenv("LOCPATH", dir_->path().c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
  }
  void TearDown() override {
    // TearDown runs even when SetUp has skipped the test, and in that case there is nothing to
    // undo.
    if (!built_) return;
    // Back to C for the process and for the remembered numeric locale.
    setenv("LC_ALL", "C", 1);
    // This has to run while LC_ALL still says C. If the variable were removed first, the user's
    // own locale would be picked up for the tests that follow.
    InitProcessLocale();
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
  }
  static test::TempDir* dir_;
  static bool built_;
};
test::TempDir* GermanLocale::dir_ = nullptr;
bool GermanLocale::built_ = false;

TEST_F(GermanLocale, RegionalTextsAndSeparators) {
  InitProcessLocale();
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 17, 30, 12);
  EXPECT_EQ(DateTimeToStr(dt), "05.03.2024 17:30:12");
  TDateTime back = 0;
  // The sample has no milliseconds, so the text carries the full value and the comparison can be
  // exact.
  ASSERT_TRUE(TryStrToDateTime("05.03.2024 17:30:12", back));
  EXPECT_EQ(back, dt);
  // Texts written under another locale still read.
  ASSERT_TRUE(TryStrToDateTime("2024-03-05 17:30:12", back));
  EXPECT_EQ(back, dt);
  EXPECT_EQ(FormatNumber(1234567.891, 2, true), "1.234.567,89");
  EXPECT_EQ(DecimalSeparator(), ",");
  EXPECT_EQ(ThousandSeparator(), ".");
  // The C library keeps the point, so stored numbers stay portable.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_STREQ(buf, "1.5");
}

}  // namespace
}  // namespace tw
