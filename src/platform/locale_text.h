#pragma once
// Dates, times and numbers as the user's regional settings show them. The
// forms come from the process locale (LC_TIME, LC_NUMERIC) at call time; in
// the C/POSIX locale (C.UTF-8 too) the date is "yyyy-mm-dd", the time "hh:nn:ss", the
// decimal separator "." and the thousands separator ",".
// Every date-time text made here reads back to the same second: years are
// always written with four digits and the long time always has seconds.
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace tw {

// Adopts the user's locale from the environment (LANG, LC_*); programs call
// it once at start before any thread exists (in the desktop after the Qt
// application object is made, since that sets the locale too). The C
// library keeps the "C" numeric form so that numbers in stored files and
// protocol texts never take a decimal comma; the user's separators are
// remembered for the functions below. Falls back to "C".
void InitProcessLocale();

std::string DateTimeToStr(TDateTime dt);  // short date + " " + long time
std::string DateToStr(TDateTime dt);
std::string TimeToStr(TDateTime dt);
// The time without its seconds, for texts that need no reading back.
std::string ShortTimeToStr(TDateTime dt);

// Accepts the forms written above, a date alone, and the ISO forms
// "yyyy-mm-dd[ hh:nn[:ss]]" and "yyyy-mm-ddThh:nn:ss" whatever the locale,
// so that files written under another locale still read.
bool TryStrToDateTime(std::string_view text, TDateTime& out);

// UTF-8; may be empty (or more than one byte) in some locales.
std::string ThousandSeparator();
std::string DecimalSeparator();

// Fixed-point with the regional separators, e.g. "1,234,567.89" in C.
std::string FormatNumber(double v, int decimals, bool thousands);

namespace locale_detail {
// The piece of work that depends on the locale, split out so it can be
// checked against the formats of locales that are not installed.
struct TDateTimeForms {
  // Patterns of the tokens "yyyy", "mm"/"m", "dd"/"d" (date) and "hh"/"h"
  // (24-hour), "HH"/"H" (12-hour), "nn", "ss", "ampm" (time); the short forms
  // have no leading zero. Other characters are literal, and letters are
  // literal inside double quotes.
  std::string date;
  std::string time;
  std::string am, pm;
};
// From strftime-style D_FMT and T_FMT; unknown forms fall back to the C forms.
TDateTimeForms FormsFromLangInfo(std::string_view d_fmt, std::string_view t_fmt,
                                 std::string_view am, std::string_view pm);
std::string FormatWith(const TDateTimeForms& f, TDateTime dt, bool date, bool time);
bool ParseWith(const TDateTimeForms& f, std::string_view text, TDateTime& out);
// A time pattern without its seconds and the separator or unit that goes
// with them.
std::string ShortTimePattern(std::string_view time_pattern);
}  // namespace locale_detail

}  // namespace tw
