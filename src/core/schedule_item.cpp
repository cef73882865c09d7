#include "core/schedule_item.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/ini_file.h"
#include "core/str_utils.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace tw {

namespace {

constexpr const char* kMiscSection = "MiscOpts";

// Year 1 to year 9999: anything outside cannot be decoded into a date.
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTime = 2958466.0;

// Drops the seconds (when asked) and the milliseconds. A value that does not
// decode into a calendar date is returned unchanged.
TDateTime TruncateTime(TDateTime t, bool clear_seconds) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(t, &y, &m, &d, &h, &n, &s, &ms);
  TDateTime out;
  if (!TryEncodeDateTime(y, m, d, h, n, clear_seconds ? 0 : s, 0, out)) return t;
  return out;
}

// The file holds the raw date-time number with the computer's decimal
// separator. Either "." or "," is taken on reading, so a file written under
// another locale still reads; anything that is not a finite date-time in the
// calendar's range reads as def.
TDateTime ReadDateNumber(const TIniFileEx& ini, const std::string& section, const char* key,
                         TDateTime def) {
  std::string text = Trim(ini.ReadString(section, key, ""));
  if (text.empty()) return def;
  std::string sep = DecimalSeparator();
  if (!sep.empty() && sep != ".") text = ReplaceAll(text, sep, ".");
  if (text.find('.') == std::string::npos) text = ReplaceAll(text, ",", ".");
  double v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || ptr != last || !std::isfinite(v) || v < kMinDateTime || v > kMaxDateTime)
    return def;
  return v;
}

void WriteDateNumber(TIniFileEx& ini, const std::string& section, const char* key, TDateTime v) {
  // Fifteen significant digits keep the millisecond for any date of the
  // calendar's range and avoid binary noise in the text.
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  std::string text(buf, ec == std::errc() ? ptr : buf);
  std::string sep = DecimalSeparator();
  if (!sep.empty() && sep != ".") text = ReplaceAll(text, ".", sep);
  ini.WriteString(section, key, text);
}

}  // namespace

TScheduleItem::TScheduleItem(TProfile* profile, TDateTime now)
    : ID(NewGuidText()),
      DailyStartTime(now),
      WeeklyStartTime(now),
      MonthlyStartTime(now),
      OneTimeStartTime(now),
      OneTimeStartDay(DateOf(now)),
      LastMinuteInterval(TruncateTime(now, /*clear_seconds=*/false)),
      AttachedProfile(profile) {}

bool TScheduleItem::Scheduled() const {
  return DailyEnabled || WeeklyEnabled || MonthlyEnabled || OneTimeEnabled ||
         (FMinuteIntervalEnabled && Interval > 0);
}

void TScheduleItem::SetIntervalEnabled(bool value, TDateTime now) {
  FMinuteIntervalEnabled = value;
  LastMinuteInterval = TruncateTime(now, IntervalType != itSeconds);
}

void TScheduleItem::LoadFromIni(const TIniFileEx& ini, const std::string& s, TDateTime now) {
  ID = s;
  FEnabled = true;
  DailyEnabled = ini.ReadBool(s, "DailyEnabled", false);
  DailyStartTime = TruncateTime(ReadDateNumber(ini, s, "DailyStartTime", now), true);
  WeeklyEnabled = ini.ReadBool(s, "WeeklyEnabled", false);
  WeeklyStartTime = TruncateTime(ReadDateNumber(ini, s, "WeeklyStartTime", now), true);
  WeeklyMonday = ini.ReadBool(s, "Monday", false);
  WeeklyTuesday = ini.ReadBool(s, "Tuesday", false);
  WeeklyWednesday = ini.ReadBool(s, "Wednesday", false);
  WeeklyThursday = ini.ReadBool(s, "Thrusday", false);
  WeeklyFriday = ini.ReadBool(s, "Friday", false);
  WeeklySaturday = ini.ReadBool(s, "Saturday", false);
  WeeklySunday = ini.ReadBool(s, "Sunday", false);
  MonthlyEnabled = ini.ReadBool(s, "MonthlyEnabled", false);
  MonthlyStartTime = TruncateTime(ReadDateNumber(ini, s, "MonthlyStartTime", now), true);
  MonthlyStartDay = ini.ReadInteger(s, "MonthlyStartDay", 0);
  OneTimeEnabled = ini.ReadBool(s, "OneTimeEnabled", false);
  OneTimeStartTime = TruncateTime(ReadDateNumber(ini, s, "OneTimeStartTime", now), true);
  OneTimeStartDay = ReadDateNumber(ini, s, "OneTimeStartDay", now);
  Interval = ini.ReadInteger(s, "MinuteInterval", 0);
  int32_t unit = ini.ReadInteger(s, "IntervalType", itMinutes);
  IntervalType =
      (unit >= itSeconds && unit <= itHours) ? static_cast<TIntervalType>(unit) : itMinutes;
  // The unit must be known before the setter restarts the interval count.
  SetIntervalEnabled(ini.ReadBool(s, "MinuteIntervalEnabled", false), now);
}

void TScheduleItem::SaveToIni(TIniFileEx& ini) const {
  const std::string& s = ID;
  ini.WriteBool(s, "DailyEnabled", DailyEnabled);
  WriteDateNumber(ini, s, "DailyStartTime", DailyStartTime);
  ini.WriteBool(s, "WeeklyEnabled", WeeklyEnabled);
  WriteDateNumber(ini, s, "WeeklyStartTime", WeeklyStartTime);
  ini.WriteBool(s, "Monday", WeeklyMonday);
  ini.WriteBool(s, "Tuesday", WeeklyTuesday);
  ini.WriteBool(s, "Wednesday", WeeklyWednesday);
  ini.WriteBool(s, "Thrusday", WeeklyThursday);
  ini.WriteBool(s, "Friday", WeeklyFriday);
  ini.WriteBool(s, "Saturday", WeeklySaturday);
  ini.WriteBool(s, "Sunday", WeeklySunday);
  ini.WriteBool(s, "MonthlyEnabled", MonthlyEnabled);
  WriteDateNumber(ini, s, "MonthlyStartTime", MonthlyStartTime);
  ini.WriteInteger(s, "MonthlyStartDay", MonthlyStartDay);
  ini.WriteBool(s, "OneTimeEnabled", OneTimeEnabled);
  WriteDateNumber(ini, s, "OneTimeStartTime", OneTimeStartTime);
  WriteDateNumber(ini, s, "OneTimeStartDay", OneTimeStartDay);
  ini.WriteBool(s, "MinuteIntervalEnabled", FMinuteIntervalEnabled);
  ini.WriteInteger(s, "MinuteInterval", Interval);
  ini.WriteInteger(s, "IntervalType", IntervalType);
}

std::string TScheduleFile::FileName(const std::string& config_folder,
                                    const std::string& profile_id) {
  return IncludeTrailingPathDelimiter(config_folder) + "Schedule/" + profile_id + ".schedule";
}

bool TScheduleFile::Load(const std::string& path, TProfile* owner, TScheduleItemList& items,
                         TScheduleEvents& events, TDateTime now) {
  TIniFileEx ini(path);
  items.clear();
  for (const std::string& section : ini.ReadSections()) {
    if (section.empty() || SameText(section, kMiscSection)) continue;
    auto item = std::make_unique<TScheduleItem>(owner, now);
    item->LoadFromIni(ini, section, now);
    items.push_back(std::move(item));
  }
  events.OnLogoff = ini.ReadBool(kMiscSection, "OnLogoff", false);
  events.OnShutdown = ini.ReadBool(kMiscSection, "OnShutdown", false);
  events.OnStartup = ini.ReadBool(kMiscSection, "OnStartup", false);
  events.OnInsertion = ini.ReadBool(kMiscSection, "OnInsertion", false);
  if (items.empty()) items.push_back(std::make_unique<TScheduleItem>(owner, now));
  return ini.Loaded();
}

bool TScheduleFile::Save(const std::string& path, const TScheduleItemList& items,
                         const TScheduleEvents& events, std::string* error) {
  std::string folder = ExtractFilePath(path);
  if (!folder.empty() && !DirectoryExists(folder) && !ForceDirectories(folder)) {
    if (error) *error = "cannot create the folder " + folder;
    return false;
  }
  TIniFileEx ini(path);
  if (!ini.Loaded()) {
    // Replacing a file we could not read would silently drop its schedules.
    if (error) *error = ini.LastError().empty() ? "cannot read " + path : ini.LastError();
    return false;
  }
  // Also drops what another writer added since it was read: the file holds
  // exactly this profile's schedules.
  ini.Clear();
  for (const auto& item : items) item->SaveToIni(ini);
  ini.WriteBool(kMiscSection, "OnLogoff", events.OnLogoff);
  ini.WriteBool(kMiscSection, "OnShutdown", events.OnShutdown);
  ini.WriteBool(kMiscSection, "OnStartup", events.OnStartup);
  ini.WriteBool(kMiscSection, "OnInsertion", events.OnInsertion);
  if (!ini.UpdateFile()) {
    if (error) *error = ini.LastError();
    return false;
  }
  return true;
}

}  // namespace tw
