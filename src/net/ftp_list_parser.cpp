#include "net/ftp_list_parser.h"

#include <cmath>
#include <cstdio>

#include "net/ftp_names.h"

namespace tw {

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a date-time

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ParseUInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// A size: 0 to 2^63-1 in decimal. Anything else (a sign, a larger number)
// makes the line unreadable rather than a wrong entry.
bool ParseSize(std::string_view s, int64_t& out) {
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > uint64_t(INT64_MAX)) return false;
  out = int64_t(v);
  return true;
}

bool ParseInt(std::string_view s, int& out) {
  int64_t v;
  if (s.size() > 9 || !ParseUInt(s, v)) return false;
  out = int(v);
  return true;
}

// Days from 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Month abbreviations of ls in the usual locales (English, French, German,
// Spanish, Italian, Portuguese, Dutch, Swedish), lower case, UTF-8. No
// abbreviation means one month in one language and another in a second.
constexpr const char* kMonthNames[12] = {
    "jan janv ene gen",
    "feb fev fevr f\xC3\xA9v f\xC3\xA9vr",
    "mar mars m\xC3\xA4r mrz mrt",
    "apr avr abr",
    "may mai mag mei maj",
    "jun juin giu",
    "jul juil lug",
    "aug ao\xC3\xBBt aout ago",
    "sep sept set",
    "oct okt ott out",
    "nov",
    "dec d\xC3\xA9\x63 dez dic",  // "c" as \x63: a plain c would extend the escape
};

// The month a token names, 0 for none. Any case, with or without a trailing
// dot, in UTF-8 or Latin-1.
int MonthIndex(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 8) return 0;
  std::string t = IsValidUtf8(s) ? std::string(s) : Latin1ToUtf8(s);
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = Lower(t[i]);
    // Latin-1 capitals (U+00C0..U+00DE but the multiplication sign) sit
    // 0x20 below their small letters, in UTF-8 too.
    if (t[i] == '\xC3' && i + 1 < t.size()) {
      unsigned char c = static_cast<unsigned char>(t[i + 1]);
      if (c >= 0x80 && c <= 0x9E && c != 0x97) t[i + 1] = char(c + 0x20);
      ++i;
    }
  }
  for (int m = 0; m < 12; ++m) {
    std::string_view names = kMonthNames[m];
    while (!names.empty()) {
      size_t sp = names.find(' ');
      if (names.substr(0, sp) == t) return m + 1;
      names = sp == std::string_view::npos ? std::string_view() : names.substr(sp + 1);
    }
  }
  return 0;
}

void CivilFromDateTime(TDateTime dt, int& y, int& m, int& d) {
  int64_t z = int64_t(std::floor(dt - kUnixEpochDays)) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(int64_t(yoe) + era * 400 + (m <= 2));
}

// Splits off whitespace-separated tokens, remembering where each ends so that
// the name can be taken from the original text with its inner blanks.
struct Token {
  std::string_view text;
  size_t end;
};

std::vector<Token> Tokenize(std::string_view line, size_t max_tokens) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size() && out.size() < max_tokens) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

TListParseResult Finish(TFtpDirItem& item) {
  item.RawName = item.Name;
  if (!IsSafeEntryName(item.Name)) return lprUnsafeName;
  return lprEntry;
}

// "HH:MM" or "HH:MM:SS"; `precision` becomes 60 or 1 accordingly.
bool ParseClock(std::string_view s, int& h, int& n, int& sec, int32_t& precision) {
  sec = 0;
  precision = kTimeToMinute;
  size_t c1 = s.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = s.find(':', c1 + 1);
  if (!ParseInt(s.substr(0, c1), h)) return false;
  if (c2 == std::string_view::npos) {
    if (!ParseInt(s.substr(c1 + 1), n)) return false;
  } else {
    if (!ParseInt(s.substr(c1 + 1, c2 - c1 - 1), n) || !ParseInt(s.substr(c2 + 1), sec))
      return false;
    precision = kTimeToSecond;
  }
  return h < 24 && n < 60 && sec < 61;
}

// Day of the month, "5" or (German) "5.".
bool ParseDay(std::string_view s, int& day) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return ParseInt(s, day) && day >= 1 && day <= 31;
}

// "YYYY-MM-DD".
bool ParseIsoDate(std::string_view s, int& y, int& m, int& d) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && ParseInt(s.substr(0, 4), y) &&
         ParseInt(s.substr(5, 2), m) && ParseInt(s.substr(8, 2), d) && y >= 1900 && m >= 1 &&
         m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

// ls --full-time adds fractions of a second ("12:00:00.123456789") and the
// zone ("+0100"); the fraction is dropped, the zone skipped like the zone of
// every other listing time.
bool ParseIsoClock(std::string_view s, int& h, int& n, int& sec, int32_t& precision) {
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    for (char c : s.substr(dot + 1))
      if (!IsDigit(c)) return false;
    s = s.substr(0, dot);
  }
  return ParseClock(s, h, n, sec, precision);
}

bool IsZoneOffset(std::string_view s) {
  if (s.size() != 5 || (s[0] != '+' && s[0] != '-')) return false;
  for (char c : s.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// The size column; a block or character device shows "major, minor"
// instead, split over one or two tokens.
bool ParseUnixSize(const std::vector<Token>& t, size_t i, char kind, int64_t& size) {
  if (ParseSize(t[i].text, size)) return true;
  if (kind != 'b' && kind != 'c') return false;
  size_t comma = t[i].text.find(',');
  int64_t major, minor;
  if (comma == std::string_view::npos || !ParseSize(t[i].text.substr(0, comma), major) ||
      !ParseSize(t[i].text.substr(comma + 1), minor))
    return false;
  size = 0;
  return true;
}

// The date of a Unix line at token `m`: "Mon DD YYYY|HH:MM", "DD Mon
// YYYY|HH:MM" (French and others put the day first), or ISO "YYYY-MM-DD
// [HH:MM[:SS]] [zone]". `last` is the date's last token.
bool ParseUnixDate(const std::vector<Token>& t, size_t m, TDateTime now, TDateTime& when,
                   int32_t& precision, size_t& last) {
  int year, month, day, h = 0, n = 0, s = 0;
  precision = kTimeToDay;
  if (ParseIsoDate(t[m].text, year, month, day)) {
    last = m;
    int32_t clock_precision;
    if (m + 1 < t.size() && ParseIsoClock(t[m + 1].text, h, n, s, clock_precision)) {
      precision = clock_precision;
      last = m + 1;
      if (m + 2 < t.size() && IsZoneOffset(t[m + 2].text)) last = m + 2;
    }
    return MakeUtcDateTime(year, month, day, h, n, s, 0, when);
  }
  if (m + 2 >= t.size()) return false;
  if ((month = MonthIndex(t[m].text)) != 0) {
    if (!ParseDay(t[m + 1].text, day)) return false;
  } else if (ParseDay(t[m].text, day)) {
    if ((month = MonthIndex(t[m + 1].text)) == 0) return false;
  } else {
    return false;
  }
  std::string_view y_or_time = t[m + 2].text;
  if (y_or_time.find(':') != std::string_view::npos) {
    if (!ParseClock(y_or_time, h, n, s, precision)) return false;
    int cy, cm, cd;
    CivilFromDateTime(now, cy, cm, cd);
    year = cy;
    // A date without a year lies within the last six months; one that
    // would be more than a day ahead belongs to last year.
    TDateTime probe;
    if (MakeUtcDateTime(year, month, std::min(day, DaysInMonth(year, month)), h, n, s, 0, probe) &&
        probe > now + 1.0)
      --year;
  } else if (!ParseInt(y_or_time, year) || year < 1900 || year > 9999) {
    return false;
  }
  last = m + 2;
  return day <= DaysInMonth(year, month) && MakeUtcDateTime(year, month, day, h, n, s, 0, when);
}

TListParseResult ParseUnix(std::string_view line, TDateTime now, TFtpDirItem& item) {
  char kind = line[0];
  // The date is found first, the size stands before it: owner and group may
  // be missing or hold blanks, so there are no fixed columns. The first
  // date decides, so that a date-like name cannot stand in for a missing
  // one.
  std::vector<Token> t = Tokenize(line, 14);
  for (size_t m = 2; m < t.size(); ++m) {
    TDateTime when;
    int32_t precision;
    size_t last;
    if (!ParseUnixDate(t, m, now, when, precision, last)) continue;
    int64_t size;
    if (!ParseUnixSize(t, m - 1, kind, size)) return lprUnreadable;
    // The name begins one blank after the date; more blanks belong to it.
    size_t pos = t[last].end;
    if (pos + 1 >= line.size()) return lprUnreadable;
    std::string_view name = line.substr(pos + 1);
    item.Type = kind == 'd'   ? fitFolder
                : kind == '-' ? fitFile
                : kind == 'l' ? fitLink
                              : fitSkipped;
    if (kind == 'l') {
      size_t arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    item.Name = std::string(name);
    item.Size = item.Type == fitFolder ? 0 : size;
    item.Permissions = std::string(t[0].text.substr(1));
    item.Modified = when;
    item.TimePrecision = precision;
    return Finish(item);
  }
  return lprUnreadable;
}

// "01-14-20  12:00PM  <DIR>  name", "2020-01-14  17:30  1234 name", and the
// localized forms of the same "14.01.2020  17:30" and "2020/01/14 17:30".
TListParseResult ParseDos(std::string_view line, TFtpDirItem& item) {
  std::vector<Token> t = Tokenize(line, 3);
  if (t.size() < 3) return lprUnreadable;
  std::string_view date = t[0].text;
  int y, m, d;
  if (date.size() >= 8 && (date[2] == '-' || date[2] == '/' || date[2] == '.')) {
    // MM-DD-YY, MM/DD/YYYY; with dots day first: DD.MM.YYYY
    if (date.size() < 8 || date[5] != date[2]) return lprUnreadable;
    int first, second;
    if (!ParseInt(date.substr(0, 2), first) || !ParseInt(date.substr(3, 2), second) ||
        !ParseInt(date.substr(6), y))
      return lprUnreadable;
    m = date[2] == '.' ? second : first;
    d = date[2] == '.' ? first : second;
    if (date.size() == 8)
      y += y < 70 ? 2000 : 1900;
    else if (date.size() != 10)
      return lprUnreadable;
  } else if (date.size() == 10 && (date[4] == '-' || date[4] == '/') && date[7] == date[4]) {
    if (!ParseInt(date.substr(0, 4), y) || !ParseInt(date.substr(5, 2), m) ||
        !ParseInt(date.substr(8, 2), d))
      return lprUnreadable;
  } else {
    return lprUnreadable;
  }
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return lprUnreadable;
  std::string_view clock = t[1].text;
  int add = -1;
  if (clock.size() > 2) {
    std::string_view suffix = clock.substr(clock.size() - 2);
    if (EqualsNoCase(suffix, "AM")) add = 0;
    if (EqualsNoCase(suffix, "PM")) add = 12;
    if (add >= 0) clock.remove_suffix(2);
  }
  int h, n, s;
  if (!ParseClock(clock, h, n, s, item.TimePrecision)) return lprUnreadable;
  if (add >= 0) {
    if (h < 1 || h > 12) return lprUnreadable;
    h = h % 12 + add;
  }
  // The rest: "<DIR>" or a size, then blanks, then the name.
  size_t pos = t[1].end;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  size_t end = line.find(' ', pos);
  if (end == std::string_view::npos) return lprUnreadable;
  std::string_view what = line.substr(pos, end - pos);
  if (EqualsNoCase(what, "<DIR>")) {
    item.Type = fitFolder;
    item.Size = 0;
  } else {
    std::string digits;
    for (char c : what)
      if (c != ',' && c != '.') digits += c;
    if (!ParseSize(digits, item.Size)) return lprUnreadable;
    item.Type = fitFile;
  }
  pos = end;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  item.Name = std::string(line.substr(pos));
  item.Permissions.clear();
  if (!MakeUtcDateTime(y, m, d, h, n, s, 0, item.Modified)) return lprUnreadable;
  return Finish(item);
}

// "+i8388621.29609,m824255902,/,\tdev"
TListParseResult ParseEplf(std::string_view line, TFtpDirItem& item) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return lprUnreadable;
  std::string_view facts = line.substr(1, tab - 1);
  item.Name = std::string(line.substr(tab + 1));
  item.Type = fitSkipped;
  item.Size = 0;
  item.Modified = 0;
  item.Permissions.clear();
  bool retrievable = false, folder = false;
  while (!facts.empty()) {
    size_t comma = facts.find(',');
    std::string_view f = facts.substr(0, comma);
    facts = comma == std::string_view::npos ? std::string_view() : facts.substr(comma + 1);
    if (f.empty()) continue;
    switch (f[0]) {
      case '/':
        folder = true;
        break;
      case 'r':
        retrievable = true;
        break;
      case 's':
        if (!ParseSize(f.substr(1), item.Size)) return lprUnreadable;
        break;
      case 'm': {
        int64_t sec;
        // Times past the year 9999 cannot be a date-time; the entry keeps
        // no time rather than an impossible one.
        constexpr int64_t kLastSecondOf9999 = 253402300799;
        if (ParseUInt(f.substr(1), sec) && sec <= kLastSecondOf9999)
          item.Modified = UnixTimeToDateTime(sec);
        break;
      }
      case 'u':
        if (f.size() > 2 && f[1] == 'p') item.Permissions = std::string(f.substr(2));
        break;
      default:
        break;
    }
  }
  if (folder)
    item.Type = fitFolder;
  else if (retrievable)
    item.Type = fitFile;
  if (folder) item.Size = 0;
  return Finish(item);
}

// "total 48" heads ls output, in the locale's word ("insgesamt 48").
bool IsTotalLine(std::string_view line) {
  std::vector<Token> t = Tokenize(line, 3);
  if (t.size() != 2 || !IsDigit(t[1].text[0])) return false;
  for (const char* word : {"total", "totaal", "totale", "totalt", "insgesamt"})
    if (EqualsNoCase(t[0].text, word)) return true;
  return false;
}

bool IsBlank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

bool MakeUtcDateTime(int y, int m, int d, int h, int n, int s, int ms, TDateTime& out) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 60 || ms < 0 || ms > 999) return false;
  if (s == 60) s = 59;  // a leap second reads as the second before it
  int64_t days = DaysFromCivil(y, unsigned(m), unsigned(d));
  out =
      kUnixEpochDays + double(days) + (h * 3600000.0 + n * 60000.0 + s * 1000.0 + ms) / 86400000.0;
  return true;
}

TDateTime UnixTimeToDateTime(int64_t seconds) {
  return kUnixEpochDays + double(seconds) / 86400.0;
}

bool ParseFtpTimestamp(std::string_view text, TDateTime& out) {
  if (text.size() < 14) return false;
  for (size_t i = 0; i < 14; ++i)
    if (!IsDigit(text[i])) return false;
  int y, m, d, h, n, s, ms = 0;
  ParseInt(text.substr(0, 4), y);
  ParseInt(text.substr(4, 2), m);
  ParseInt(text.substr(6, 2), d);
  ParseInt(text.substr(8, 2), h);
  ParseInt(text.substr(10, 2), n);
  ParseInt(text.substr(12, 2), s);
  if (text.size() > 14) {
    if (text[14] != '.') return false;
    std::string_view frac = text.substr(15);
    if (frac.empty() || frac.size() > 9) return false;
    int v = 0, digits = 0;
    for (char c : frac) {
      if (!IsDigit(c)) return false;
      if (digits < 3) {
        v = v * 10 + (c - '0');
        ++digits;
      }
    }
    while (digits < 3) {
      v *= 10;
      ++digits;
    }
    ms = v;
  }
  return MakeUtcDateTime(y, m, d, h, n, s, ms, out);
}

std::string FormatFtpTimestamp(TDateTime utc) {
  // Round to the second first, so 23:59:59.9996 does not print as 60 seconds.
  double secs = std::floor((utc - kUnixEpochDays) * 86400.0 + 0.5);
  double day = std::floor(secs / 86400.0);
  int rest = int(secs - day * 86400.0);
  int y, m, d;
  CivilFromDateTime(kUnixEpochDays + day, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", y, m, d, rest / 3600, rest / 60 % 60,
                rest % 60);
  return buf;
}

TListParseResult ParseMlsdLine(std::string_view line, TFtpDirItem& item) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (IsBlank(line)) return lprNotEntry;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return lprUnreadable;
  std::string_view facts = line.substr(0, sp);
  item = TFtpDirItem();
  item.Name = std::string(line.substr(sp + 1));
  bool have_type = false;
  while (!facts.empty()) {
    size_t semi = facts.find(';');
    std::string_view f = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    size_t eq = f.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = f.substr(0, eq), value = f.substr(eq + 1);
    if (EqualsNoCase(key, "type")) {
      have_type = true;
      if (EqualsNoCase(value, "file"))
        item.Type = fitFile;
      else if (EqualsNoCase(value, "dir"))
        item.Type = fitFolder;
      else if (EqualsNoCase(value, "cdir") || EqualsNoCase(value, "pdir"))
        return lprNotEntry;
      else if (EqualsNoCase(value, "OS.unix=symlink") ||
               (value.size() >= 13 && EqualsNoCase(value.substr(0, 13), "OS.unix=slink")))
        item.Type = fitLink;
      else
        item.Type = fitSkipped;
    } else if (EqualsNoCase(key, "size") || EqualsNoCase(key, "sizd")) {
      if (!ParseSize(value, item.Size)) return lprUnreadable;
    } else if (EqualsNoCase(key, "modify")) {
      if (!ParseFtpTimestamp(value, item.Modified)) item.Modified = 0;
    } else if (EqualsNoCase(key, "UNIX.mode") ||
               (EqualsNoCase(key, "perm") && item.Permissions.empty())) {
      item.Permissions = std::string(value);
    }
  }
  // "type" with a value "OS.unix=slink:..." holds its own "=": the loop above
  // splits at the first "=", so the value keeps the rest.
  if (!have_type) item.Type = fitFile;
  if (item.Type == fitFolder) item.Size = 0;
  return Finish(item);
}

TListParseResult ParseListLine(std::string_view line, TDateTime now, TFtpDirItem& item) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  item = TFtpDirItem();
  if (IsBlank(line) || IsTotalLine(line)) return lprNotEntry;
  // Some servers indent their lines; the name is never at the start.
  while (line[0] == ' ' || line[0] == '\t') line.remove_prefix(1);
  if (line[0] == '+') return ParseEplf(line, item);
  if (IsDigit(line[0])) return ParseDos(line, item);
  if (std::string_view("-dlcbpsDLw").find(line[0]) != std::string_view::npos && line.size() > 10)
    return ParseUnix(line, now, item);
  return lprUnreadable;
}

bool MlstSaysFolder(std::string_view facts) {
  facts = facts.substr(0, facts.find(' '));
  while (!facts.empty()) {
    size_t semi = facts.find(';');
    std::string_view f = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    if (f.size() > 5 && EqualsNoCase(f.substr(0, 5), "type="))
      return EqualsNoCase(f.substr(5), "dir") || EqualsNoCase(f.substr(5), "cdir");
  }
  return false;
}

}  // namespace tw
