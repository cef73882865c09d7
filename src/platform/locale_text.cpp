/*
 * Writes and reads dates, times and numbers the way the user's locale does. The locale's strftime
 * formats are translated into small patterns, which are cut into tokens; the same tokens drive
 * both writing and reading, and a form that does not survive the round trip is replaced by a plain
 * one. The results are cached per pair of time and numeric locale names under g_mu.
 * InitProcessLocale should run first, before other threads start: it sets the process locale and
 * remembers the user's numeric locale, while LC_NUMERIC itself goes back to "C".
 */
#include "platform/locale_text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tw {

namespace locale_detail {

namespace {

// The kinds ending in 2 are written with at least two digits, those ending in 1 without padding.
// The tkHour12 kinds count 12, 1 to 11 and need tkAmPm to be read back.
enum TTokKind {
  tkLit,
  tkYear,
  tkMonth2,
  tkMonth1,
  tkDay2,
  tkDay1,
  tkHour2,
  tkHour1,
  tkHour12_2,
  tkHour12_1,
  tkMin,
  tkSec,
  tkAmPm
};

// lit is filled for tkLit alone.
struct TTok {
  TTokKind kind;
  std::string lit;
};

// Longer tokens first, so that "mm" is not read as two "m".
const struct {
  const char* text;
  TTokKind kind;
} kTokens[] = {{"yyyy", tkYear}, {"ampm", tkAmPm},   {"mm", tkMonth2}, {"dd", tkDay2},
               {"hh", tkHour2},  {"HH", tkHour12_2}, {"nn", tkMin},    {"ss", tkSec},
               {"m", tkMonth1},  {"d", tkDay1},      {"h", tkHour1},   {"H", tkHour12_1}};

// Cuts a pattern into fields and literal text. Quoted text is taken as it stands, and a missing
// closing quote runs to the end. Neighbouring literals are merged, so two literals never follow
// each other and ShortTimePattern finds a whole separator or unit in one token. For example,
// hh"h"nn gives tkHour2, the literal h and tkMin.
std::vector<TTok> Tokenize(std::string_view p) {
  std::vector<TTok> out;
  auto add_lit = [&out](std::string_view s) {
    if (!out.empty() && out.back().kind == tkLit)
      out.back().lit.append(s);
    else
      out.push_back({tkLit, std::string(s)});
  };
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '"') {
      size_t end = p.find('"', i + 1);
      if (end == std::string_view::npos) end = p.size();
      add_lit(p.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    bool matched = false;
    for (const auto& t : kTokens) {
      size_t len = std::strlen(t.text);
      if (p.compare(i, len, t.text) == 0) {
        out.push_back({t.kind, {}});
        i += len;
        matched = true;
        break;
      }
    }
    // Goes byte by byte; add_lit puts the bytes of a multi-byte character together again.
    if (!matched) add_lit(p.substr(i++, 1));
  }
  return out;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// strftime conversions to our pattern; false on anything we cannot both
// write and read back.
bool Translate(std::string_view fmt, bool time, std::string& out) {
  // Appends to out as it goes, so after false it holds a partial pattern that the caller has to
  // replace. "%d.%m.%y" gives "dd.mm.yyyy".
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      // A quote mark delimits literals in our patterns and cannot be a literal itself.
      if (c == '"') return false;
      // Letters are quoted, or Tokenize would take an "h" or "d" of the locale's text for a field.
      if (IsAsciiLetter(c))
        out += std::string("\"") + c + "\"";
      else
        out += c;
      continue;
    }
    // Of the flags only "-" changes the result; the others, a width and the E and O modifiers are
    // skipped.
    bool no_pad = false;
    ++i;
    while (i < fmt.size() && std::strchr("-_0^#", fmt[i])) {
      if (fmt[i] == '-') no_pad = true;
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
    if (i < fmt.size() && (fmt[i] == 'E' || fmt[i] == 'O')) ++i;
    if (i >= fmt.size()) return false;
    const char conv = fmt[i];
    const char* piece = nullptr;
    switch (conv) {
      case 'n':
      case 't':
        piece = " ";
        break;
      case '%':
        piece = "%";
        break;
      default:
        break;
    }
    if (!piece && !time) {
      switch (conv) {
        case 'Y':
        // A two-digit year is widened to four digits, so the century is not lost when the text is
        // read back.
        case 'y':
          piece = "yyyy";
          break;
        case 'm':
          piece = no_pad ? "m" : "mm";
          break;
        case 'd':
          piece = no_pad ? "d" : "dd";
          break;
        case 'e':
          // The blank padding of %e is dropped; the day is written with as many digits as it has.
          piece = "d";
          break;
        case 'D':
          piece = "mm/dd/yyyy";
          break;
        case 'F':
          piece = "yyyy-mm-dd";
          break;
        default:
          return false;
      }
    } else if (!piece) {
      switch (conv) {
        case 'H':
          piece = no_pad ? "h" : "hh";
          break;
        case 'k':
          piece = "h";
          break;
        case 'I':
          piece = no_pad ? "H" : "HH";
          break;
        case 'l':
          piece = "H";
          break;
        case 'M':
          piece = "nn";
          break;
        case 'S':
          piece = "ss";
          break;
        case 'p':
        case 'P':
          piece = "ampm";
          break;
        case 'T':
          piece = "hh:nn:ss";
          break;
        case 'R':
          piece = "hh:nn";
          break;
        case 'r':
          piece = "HH:nn:ss ampm";
          break;
        default:
          return false;
      }
    }
    out += piece;
  }
  return true;
}

int CountKinds(const std::vector<TTok>& toks, std::initializer_list<TTokKind> kinds) {
  int n = 0;
  for (const auto& t : toks)
    for (auto k : kinds)
      if (t.kind == k) ++n;
  return n;
}

bool DateUsable(const std::string& pattern) {
  auto toks = Tokenize(pattern);
  // Each part has to occur exactly once: a missing one could not be read back, and of a repeated
  // one the last would win.
  return CountKinds(toks, {tkYear}) == 1 && CountKinds(toks, {tkMonth1, tkMonth2}) == 1 &&
         CountKinds(toks, {tkDay1, tkDay2}) == 1;
}

bool TimeUsable(const std::string& pattern, bool have_ampm) {
  auto toks = Tokenize(pattern);
  const int h24 = CountKinds(toks, {tkHour1, tkHour2});
  const int h12 = CountKinds(toks, {tkHour12_1, tkHour12_2});
  if (h24 + h12 != 1 || CountKinds(toks, {tkMin}) != 1 || CountKinds(toks, {tkSec}) != 1)
    return false;
  // A 12-hour clock without its AM/PM marker would not read back.
  return h12 == 0 || (have_ampm && CountKinds(toks, {tkAmPm}) == 1);
}

void AppendNum(std::string& out, int v, int width) {
  // An int takes at most 11 characters with its sign, and the widths in use go up to 4.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  out += buf;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  // An empty prefix would match anywhere, so it counts as no match.
  if (prefix.empty() || text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    // Only ASCII letters are folded; the bytes of other characters must match exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

struct TFields {
  // The time fields start at 0, so a text with a date alone means midnight.
  int y = -1, m = -1, d = -1, h = 0, n = 0, s = 0;
  int ampm = -1;  // 0 am, 1 pm
  bool h12 = false;
};

bool ParseTokens(const std::vector<TTok>& toks, const TDateTimeForms& f, std::string_view text,
                 size_t& pos, TFields& out) {
  // pos moves on with each token and stays where reading stopped. Text left over is not an error
  // here; ParseWith checks for it.
  for (const auto& t : toks) {
    if (t.kind == tkLit) {
      for (char c : t.lit) {
        if (IsSpace(c)) {
          // Blanks are loose so that padded forms ("%e") read as well.
          while (pos < text.size() && IsSpace(text[pos])) ++pos;
          continue;
        }
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
      }
      continue;
    }
    if (t.kind == tkAmPm) {
      // The longer marker first, in case one begins with the other.
      const bool pm_first = f.pm.size() > f.am.size();
      const std::string& a = pm_first ? f.pm : f.am;
      const std::string& b = pm_first ? f.am : f.pm;
      if (StartsNoCase(text.substr(pos), a)) {
        out.ampm = pm_first ? 1 : 0;
        pos += a.size();
      } else if (StartsNoCase(text.substr(pos), b)) {
        out.ampm = pm_first ? 0 : 1;
        pos += b.size();
      } else {
        return false;
      }
      continue;
    }
    // These are upper limits: one digit is enough even for a padded field, so "3" and "03" both
    // read as 3.
    const size_t max_digits = t.kind == tkYear ? 4 : 2;
    size_t start = pos;
    int v = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9')
      v = v * 10 + (text[pos++] - '0');
    if (pos == start) return false;
    switch (t.kind) {
      case tkYear:
        // Two-digit years come from hand-made or very old texts.
        if (pos - start <= 2) v += v < 50 ? 2000 : 1900;
        // By now 24 has become 2024 and 87 has become 1987; a year of three or four digits stays
        // as it is.
        out.y = v;
        break;
      case tkMonth1:
      case tkMonth2:
        out.m = v;
        break;
      case tkDay1:
      case tkDay2:
        out.d = v;
        break;
      case tkHour1:
      case tkHour2:
        out.h = v;
        break;
      case tkHour12_1:
      case tkHour12_2:
        out.h = v;
        out.h12 = true;
        break;
      case tkMin:
        out.n = v;
        break;
      case tkSec:
        out.s = v;
        break;
      default:
        break;
    }
  }
  return true;
}

bool Finish(const TFields& fl, TDateTime& out) {
  int h = fl.h;
  if (fl.h12) {
    if (h < 1 || h > 12 || fl.ampm < 0) return false;
    // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13.
    h = h % 12 + (fl.ampm == 1 ? 12 : 0);
  }
  return TryEncodeDateTime(fl.y, fl.m, fl.d, h, fl.n, fl.s, 0, out);
}

// Samples with one- and two-digit fields and both halves of the day.
bool ReadsBack(const TDateTimeForms& f) {
  // The hours 0, 12 and 13 cover the places where a 12-hour clock wraps, and days above 12 show up
  // a swapped day and month.
  static const int kSamples[][6] = {{2024, 12, 31, 23, 59, 59}, {2001, 1, 1, 0, 1, 2},
                                    {2024, 3, 5, 12, 30, 12},   {1999, 10, 9, 1, 5, 9},
                                    {2024, 11, 22, 11, 10, 10}, {2024, 2, 29, 13, 0, 0}};
  for (const auto& s : kSamples) {
    const TDateTime dt = EncodeDateTime(s[0], s[1], s[2], s[3], s[4], s[5]);
    TDateTime back = -1;
    if (!ParseWith(f, FormatWith(f, dt, true, true), back) || back != dt) return false;
    // The date alone has to read back too, as midnight of that day.
    if (!ParseWith(f, FormatWith(f, dt, true, false), back) || back != DateOf(dt)) return false;
  }
  return true;
}

}  // namespace

TDateTimeForms FormsFromLangInfo(std::string_view d_fmt, std::string_view t_fmt,
                                 std::string_view am, std::string_view pm) {
  TDateTimeForms f;
  f.am = std::string(am);
  f.pm = std::string(pm);
  // Equal markers are as useless as missing ones, since they could not tell morning from
  // afternoon.
  const bool have_ampm = !am.empty() && !pm.empty() && am != pm;
  if (!Translate(d_fmt, false, f.date) || !DateUsable(f.date)) f.date = "yyyy-mm-dd";
  if (!Translate(t_fmt, true, f.time) || !TimeUsable(f.time, have_ampm)) f.time = "hh:nn:ss";
  // TimeUsable has already refused a 12-hour pattern in this case. A 24-hour one may still carry a
  // marker, and an empty marker would never match when read.
  if (!have_ampm) {
    f.am = "AM";
    f.pm = "PM";
  }
  // Odd locale data (an unpadded number next to a digit, markers that only
  // differ in case) would give texts that do not read back; such a form is
  // replaced by the C form, the time first.
  if (!ReadsBack(f)) f.time = "hh:nn:ss";
  if (!ReadsBack(f)) f.date = "yyyy-mm-dd";
  return f;
}

std::string FormatWith(const TDateTimeForms& f, TDateTime dt, bool date, bool time) {
  int y, m, d, h, n, s;
  DecodeDateTime(dt, &y, &m, &d, &h, &n, &s, nullptr);
  std::string out;
  auto emit = [&](const std::string& pattern) {
    for (const auto& t : Tokenize(pattern)) {
      switch (t.kind) {
        case tkLit:
          out += t.lit;
          break;
        case tkYear:
          AppendNum(out, y, 4);
          break;
        case tkMonth2:
          AppendNum(out, m, 2);
          break;
        case tkMonth1:
          AppendNum(out, m, 1);
          break;
        case tkDay2:
          AppendNum(out, d, 2);
          break;
        case tkDay1:
          AppendNum(out, d, 1);
          break;
        case tkHour2:
          AppendNum(out, h, 2);
          break;
        case tkHour1:
          AppendNum(out, h, 1);
          break;
        case tkHour12_2:
          // Hour 0 is shown as 12, 12 stays 12 and 13 becomes 1.
          AppendNum(out, h % 12 == 0 ? 12 : h % 12, 2);
          break;
        case tkHour12_1:
          AppendNum(out, h % 12 == 0 ? 12 : h % 12, 1);
          break;
        case tkMin:
          AppendNum(out, n, 2);
          break;
        case tkSec:
          AppendNum(out, s, 2);
          break;
        case tkAmPm:
          out += h < 12 ? f.am : f.pm;
          break;
      }
    }
  };
  if (date) emit(f.date);
  // ParseWith puts the same single blank between date and time.
  if (date && time) out += ' ';
  if (time) emit(f.time);
  return out;
}

// Drops the seconds by editing the token list and writes the rest back as a pattern. "HH:nn:ss
// ampm" loses the second colon and the seconds and comes back as HH":"nn" "ampm; the literals are
// now quoted, which Tokenize reads the same way.
std::string ShortTimePattern(std::string_view time_pattern) {
  auto toks = Tokenize(time_pattern);
  auto sec = std::find_if(toks.begin(), toks.end(), [](const TTok& t) { return t.kind == tkSec; });
  if (sec == toks.end()) return std::string(time_pattern);
  auto is_separator = [](const std::string& lit) {
    return !lit.empty() && std::all_of(lit.begin(), lit.end(), [](char c) {
      return std::ispunct(static_cast<unsigned char>(c)) != 0;
    });
  };
  // "hh:nn:ss" loses the separator before the seconds; "hh時nn分ss秒" and
  // "hh'h'nn'm'ss's'" lose the unit after them instead.
  if (sec - toks.begin() >= 2 && (sec - 1)->kind == tkLit && is_separator((sec - 1)->lit) &&
      (sec - 2)->kind == tkMin) {
    // Removes two tokens, the separator and the seconds; the end of the range is exclusive.
    toks.erase(sec - 1, sec + 1);
  } else {
    sec = toks.erase(sec);
    if (sec != toks.end() && sec->kind == tkLit) {
      // Only the unit up to the first blank goes, so a blank before a following AM/PM marker
      // stays.
      size_t unit_end = 0;
      while (unit_end < sec->lit.size() && !IsSpace(sec->lit[unit_end])) ++unit_end;
      sec->lit.erase(0, unit_end);
      if (sec->lit.empty()) toks.erase(sec);
    }
  }
  std::string out;
  for (const auto& t : toks) {
    if (t.kind == tkLit) {
      out += '"' + t.lit + '"';
      continue;
    }
    for (const auto& k : kTokens)
      if (k.kind == t.kind) {
        out += k.text;
        break;
      }
  }
  return out;
}

bool ParseWith(const TDateTimeForms& f, std::string_view text, TDateTime& out) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  // Reads date with time first and falls back to the date alone. Either way the whole text has to
  // be used up, so a date followed by an unreadable time is refused instead of being cut to its
  // date.
  const auto date = Tokenize(f.date);
  auto both = date;
  both.push_back({tkLit, " "});
  for (const auto& t : Tokenize(f.time)) both.push_back(t);
  const std::vector<TTok>* lists[] = {&both, &date};
  for (const auto* toks : lists) {
    size_t pos = 0;
    // Fresh for each attempt, so that nothing from a failed first reading leaks into the second.
    TFields fl;
    if (ParseTokens(*toks, f, text, pos, fl) && pos == text.size() && Finish(fl, out)) return true;
  }
  return false;
}

}  // namespace locale_detail

namespace {

using locale_detail::TDateTimeForms;

// The separators set here remain when the numeric locale is "C" or cannot be loaded.
struct TLocaleInfo {
  TDateTimeForms forms;
  std::string thousand = ",";
  std::string decimal = ".";
};

std::mutex g_mu;
std::string g_user_numeric;  // set by InitProcessLocale

bool IsCLocaleName(const std::string& name) {
  // The prefix test covers names such as "C.UTF-8".
  return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

// Text that is already UTF-8 or plain ASCII is returned without a conversion. A failed conversion
// gives an empty string, which the callers cope with: an empty format falls back to the plain form
// and an empty decimal sign leaves the default.
std::string ToUtf8(const char* s, const char* codeset) {
  std::string in = s ? s : "";
  if (in.empty() || !codeset || !*codeset || strcasecmp(codeset, "UTF-8") == 0 ||
      strcasecmp(codeset, "UTF8") == 0)
    return in;
  bool ascii = true;
  for (unsigned char c : in) ascii = ascii && c < 0x80;
  if (ascii) return in;
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // A UTF-8 character takes at most four bytes, so there is room even when each input byte is a
  // character.
  std::string out(in.size() * 4 + 4, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return {};
  // dst_left is what iconv did not use; the rest of the buffer is cut off.
  out.resize(out.size() - dst_left);
  return out;
}

std::string ReplaceFirst(std::string s, const std::string& from, const std::string& to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

void LoadTime(const std::string& name, TLocaleInfo& info) {
  // Set first, so that the early returns below leave usable forms.
  info.forms = locale_detail::FormsFromLangInfo("%Y-%m-%d", "%H:%M:%S", "AM", "PM");
  if (IsCLocaleName(name)) return;
  // LC_CTYPE is loaded as well because CODESET comes from it, and the texts need that codeset for
  // their conversion.
  locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (!loc) return;
  const char* cs = nl_langinfo_l(CODESET, loc);
  std::string d_fmt = ToUtf8(nl_langinfo_l(D_FMT, loc), cs);
  std::string t_fmt = ToUtf8(nl_langinfo_l(T_FMT, loc), cs);
  std::string ampm_fmt = ToUtf8(nl_langinfo_l(T_FMT_AMPM, loc), cs);
  // Some locales define no 12-hour format, so the usual one stands in.
  if (ampm_fmt.empty()) ampm_fmt = "%I:%M:%S %p";
  // Expanded before the translation, since Translate knows %r only as one fixed layout and would
  // lose the locale's own.
  t_fmt = ReplaceFirst(t_fmt, "%r", ampm_fmt);
  info.forms = locale_detail::FormsFromLangInfo(
      d_fmt, t_fmt, ToUtf8(nl_langinfo_l(AM_STR, loc), cs), ToUtf8(nl_langinfo_l(PM_STR, loc), cs));
  // The strings of nl_langinfo_l belong to loc, so it is freed only after they have been copied.
  freelocale(loc);
}

void LoadNumeric(const std::string& name, TLocaleInfo& info) {
  if (IsCLocaleName(name)) return;
  locale_t loc = newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (!loc) return;
  const char* cs = nl_langinfo_l(CODESET, loc);
  std::string dec = ToUtf8(nl_langinfo_l(RADIXCHAR, loc), cs);
  if (!dec.empty()) info.decimal = dec;
  // Taken over even when empty: such a locale has no grouping sign, and numbers then run on
  // without one.
  info.thousand = ToUtf8(nl_langinfo_l(THOUSEP, loc), cs);
  freelocale(loc);
}

// One entry per locale pair ever seen; entries are never removed, so the
// reference stays valid after the lock is released.
const TLocaleInfo& CurrentInfo() {
  // Held while an entry is built too, so that two threads cannot fill the same slot.
  std::lock_guard lock(g_mu);
  const char* t = std::setlocale(LC_TIME, nullptr);
  std::string time_name = t ? t : "C";
  // After InitProcessLocale a query of LC_NUMERIC would only say "C", so the remembered name goes
  // first.
  std::string num_name = g_user_numeric;
  if (num_name.empty()) {
    const char* n = std::setlocale(LC_NUMERIC, nullptr);
    num_name = n ? n : "C";
  }
  static std::map<std::string, std::unique_ptr<TLocaleInfo>> cache;
  // The two names vary independently, so both are in the key.
  auto& slot = cache[time_name + '|' + num_name];
  if (!slot) {
    slot = std::make_unique<TLocaleInfo>();
    LoadTime(time_name, *slot);
    LoadNumeric(num_name, *slot);
  }
  return *slot;
}

}  // namespace

void InitProcessLocale() {
  // Fails when the environment names a locale that is not installed; the program then runs with
  // "C".
  if (!std::setlocale(LC_ALL, "")) std::setlocale(LC_ALL, "C");
  const char* n = std::setlocale(LC_NUMERIC, nullptr);
  {
    std::lock_guard lock(g_mu);
    // Copied now, because the next setlocale call may overwrite the string behind n.
    g_user_numeric = n ? n : "C";
  }
  // Keeps the point as decimal sign in printf, strtod and the like, so that numbers meant for
  // files or other programs do not change with the user's locale.
  std::setlocale(LC_NUMERIC, "C");
}

std::string DateTimeToStr(TDateTime dt) {
  return locale_detail::FormatWith(CurrentInfo().forms, dt, true, true);
}

std::string ShortTimeToStr(TDateTime dt) {
  // A copy, because the cached entry is shared and must keep its seconds.
  TDateTimeForms f = CurrentInfo().forms;
  f.time = locale_detail::ShortTimePattern(f.time);
  return locale_detail::FormatWith(f, dt, false, true);
}

std::string DateToStr(TDateTime dt) {
  return locale_detail::FormatWith(CurrentInfo().forms, dt, true, false);
}

std::string TimeToStr(TDateTime dt) {
  return locale_detail::FormatWith(CurrentInfo().forms, dt, false, true);
}

bool TryStrToDateTime(std::string_view text, TDateTime& out) {
  // The user's own form goes first and decides when a text would fit more than one.
  if (locale_detail::ParseWith(CurrentInfo().forms, text, out)) return true;
  static const TDateTimeForms kIso = {"yyyy-mm-dd", "hh:nn:ss", "AM", "PM"};
  static const TDateTimeForms kIsoShort = {"yyyy-mm-dd", "hh:nn", "AM", "PM"};
  std::string t(text);
  const size_t lead = t.find_first_not_of(" \t");
  // "yyyy-mm-dd" is 10 characters long, so in "2024-03-05T12:30" the T stands right behind the
  // date; as a blank it fits the patterns below.
  if (lead != std::string::npos && t.size() > lead + 10 && t[lead + 10] == 'T') t[lead + 10] = ' ';
  return locale_detail::ParseWith(kIso, t, out) || locale_detail::ParseWith(kIsoShort, t, out);
}

std::string ThousandSeparator() {
  return CurrentInfo().thousand;
}

std::string DecimalSeparator() {
  return CurrentInfo().decimal;
}

std::string FormatNumber(double v, int decimals, bool thousands) {
  // Out-of-range counts are clamped to 0 to 20 instead of being refused.
  if (decimals < 0) decimals = 0;
  if (decimals > 20) decimals = 20;
  // The largest double has 309 digits before the point; with a sign, the point and 20 decimals
  // that makes 331 characters.
  char buf[400];
  // to_chars ignores the locale, so the point looked for below is there whatever LC_NUMERIC says.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return {};
  std::string raw(buf, res.ptr);
  if (!raw.empty() && raw[0] == '-' && raw.find_first_of("123456789") == std::string::npos)
    raw.erase(0, 1);  // no "-0.00"
  size_t start = raw[0] == '-' ? 1 : 0;
  if (start < raw.size() && (raw[start] < '0' || raw[start] > '9')) return raw;  // inf, nan
  size_t dot = raw.find('.');
  std::string int_part =
      raw.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
  const TLocaleInfo& info = CurrentInfo();
  std::string out = start ? "-" : "";
  for (size_t i = 0; i < int_part.size(); ++i) {
    // A separator goes in where a multiple of three digits is left: in 1234567 before index 1 (6
    // left) and index 4 (3 left), giving 1,234,567 with a comma.
    if (thousands && i > 0 && (int_part.size() - i) % 3 == 0) out += info.thousand;
    out += int_part[i];
  }
  // With 0 decimals there is no point in raw, so no decimal sign is added.
  if (dot != std::string::npos) out += info.decimal + raw.substr(dot + 1);
  return out;
}

}  // namespace tw
