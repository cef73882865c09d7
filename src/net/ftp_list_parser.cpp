#include "net/ftp_list_parser.h"

#include <cmath>
#include <cstdio>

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

int MonthIndex(std::string_view s) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return 0;
  for (int i = 0; i < 12; ++i)
    if (EqualsNoCase(s, kMonths[i])) return i + 1;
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
  if (!IsSafeEntryName(item.Name)) return lprUnsafeName;
  return lprEntry;
}

// "HH:MM" or "HH:MM:SS".
bool ParseClock(std::string_view s, int& h, int& n, int& sec) {
  sec = 0;
  size_t c1 = s.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = s.find(':', c1 + 1);
  if (!ParseInt(s.substr(0, c1), h)) return false;
  if (c2 == std::string_view::npos) {
    if (!ParseInt(s.substr(c1 + 1), n)) return false;
  } else {
    if (!ParseInt(s.substr(c1 + 1, c2 - c1 - 1), n) || !ParseInt(s.substr(c2 + 1), sec))
      return false;
  }
  return h < 24 && n < 60 && sec < 61;
}

TListParseResult ParseUnix(std::string_view line, TDateTime now, TFtpDirItem& item) {
  char kind = line[0];
  // Find "Mon DD YYYY|HH:MM" in the first tokens; the size stands before it.
  // Owner and group may be missing or hold blanks, so no fixed columns.
  std::vector<Token> t = Tokenize(line, 12);
  for (size_t m = 2; m + 2 < t.size(); ++m) {
    int month = MonthIndex(t[m].text);
    if (!month) continue;
    int day;
    if (!ParseInt(t[m + 1].text, day) || day < 1 || day > 31) continue;
    int64_t size;
    if (!ParseUInt(t[m - 1].text, size)) continue;
    std::string_view when = t[m + 2].text;
    int year, h = 0, n = 0, s = 0;
    if (when.find(':') != std::string_view::npos) {
      if (!ParseClock(when, h, n, s)) continue;
      int cy, cm, cd;
      CivilFromDateTime(now, cy, cm, cd);
      year = cy;
      // A date without a year lies within the last six months; one that
      // would be more than a day ahead belongs to last year.
      TDateTime probe;
      if (MakeUtcDateTime(year, month, std::min(day, DaysInMonth(year, month)), h, n, s, 0,
                          probe) &&
          probe > now + 1.0)
        --year;
    } else {
      if (!ParseInt(when, year) || year < 1900 || year > 9999) continue;
    }
    if (day > DaysInMonth(year, month)) continue;
    // The name begins one blank after the date; more blanks belong to it.
    size_t pos = t[m + 2].end;
    if (pos >= line.size()) return lprNotEntry;
    ++pos;
    std::string_view name = line.substr(pos);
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
    if (!MakeUtcDateTime(year, month, day, h, n, s, 0, item.Modified)) item.Modified = 0;
    return Finish(item);
  }
  return lprNotEntry;
}

// "01-14-20  12:00PM  <DIR>  name" or "2020-01-14  17:30  1234 name".
TListParseResult ParseDos(std::string_view line, TFtpDirItem& item) {
  std::vector<Token> t = Tokenize(line, 3);
  if (t.size() < 3) return lprNotEntry;
  std::string_view date = t[0].text;
  int y, m, d;
  if (date.size() >= 8 && (date[2] == '-' || date[2] == '/')) {
    // MM-DD-YY or MM-DD-YYYY
    if (date[5] != date[2]) return lprNotEntry;
    if (!ParseInt(date.substr(0, 2), m) || !ParseInt(date.substr(3, 2), d) ||
        !ParseInt(date.substr(6), y))
      return lprNotEntry;
    if (date.size() == 8)
      y += y < 70 ? 2000 : 1900;
    else if (date.size() != 10)
      return lprNotEntry;
  } else if (date.size() == 10 && date[4] == '-' && date[7] == '-') {
    if (!ParseInt(date.substr(0, 4), y) || !ParseInt(date.substr(5, 2), m) ||
        !ParseInt(date.substr(8, 2), d))
      return lprNotEntry;
  } else {
    return lprNotEntry;
  }
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return lprNotEntry;
  std::string_view clock = t[1].text;
  int add = -1;
  if (clock.size() > 2) {
    std::string_view suffix = clock.substr(clock.size() - 2);
    if (EqualsNoCase(suffix, "AM")) add = 0;
    if (EqualsNoCase(suffix, "PM")) add = 12;
    if (add >= 0) clock.remove_suffix(2);
  }
  int h, n, s;
  if (!ParseClock(clock, h, n, s)) return lprNotEntry;
  if (add >= 0) {
    if (h < 1 || h > 12) return lprNotEntry;
    h = h % 12 + add;
  }
  // The rest: "<DIR>" or a size, then blanks, then the name.
  size_t pos = t[1].end;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  size_t end = line.find(' ', pos);
  if (end == std::string_view::npos) return lprNotEntry;
  std::string_view what = line.substr(pos, end - pos);
  if (EqualsNoCase(what, "<DIR>")) {
    item.Type = fitFolder;
    item.Size = 0;
  } else {
    std::string digits;
    for (char c : what)
      if (c != ',' && c != '.') digits += c;
    if (!ParseUInt(digits, item.Size)) return lprNotEntry;
    item.Type = fitFile;
  }
  pos = end;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  item.Name = std::string(line.substr(pos));
  item.Permissions.clear();
  if (!MakeUtcDateTime(y, m, d, h, n, s, 0, item.Modified)) return lprNotEntry;
  return Finish(item);
}

// "+i8388621.29609,m824255902,/,\tdev"
TListParseResult ParseEplf(std::string_view line, TFtpDirItem& item) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return lprNotEntry;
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
        ParseUInt(f.substr(1), item.Size);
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
  return Finish(item);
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
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return lprNotEntry;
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
      ParseUInt(value, item.Size);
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
  if (line.empty()) return lprNotEntry;
  if (line[0] == '+') return ParseEplf(line, item);
  if (IsDigit(line[0])) return ParseDos(line, item);
  if (std::string_view("-dlcbpsDLw").find(line[0]) != std::string_view::npos && line.size() > 10)
    return ParseUnix(line, now, item);
  return lprNotEntry;
}

}  // namespace tw
