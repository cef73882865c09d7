#include "core/schedule_item.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/ini_file.h"
#include "core/settings_table.h"
#include "core/str_utils.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace tw {

namespace {

constexpr const char* kMiscSection = "MiscOpts";
// A unit that names no interval type reads silently as minutes.
constexpr const char* kSettingLogName = "";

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
TDateTime ReadDateNumber(const TIniFileEx& ini, const std::string& section, const std::string& key,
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

void WriteDateNumber(TIniFileEx& ini, const std::string& section, const std::string& key,
                     TDateTime v) {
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

TDateTime TScheduleItem::GetNextSync(TDateTime /*check_time*/, TDateTime& /*last_due_time*/) {
  EventType = etNone;
  return 0;
}

std::string TScheduleItem::GetNextSyncString(TDateTime /*cur_time*/) {
  return std::string();
}

void TScheduleItem::SetIntervalEnabled(bool value, TDateTime now) {
  FMinuteIntervalEnabled = value;
  LastMinuteInterval = TruncateTime(now, IntervalType != itSeconds);
}

namespace {

using TItemRow = TSettingRow<TScheduleItem>;

// A date-time kept as its number; an absent or unreadable one keeps the
// value held. Start times lose their seconds as they are read.
template <typename Access>
TItemRow DateRow(const char* key, bool start_time, Access access) {
  auto row = settings_detail::Scalar<TScheduleItem>(key, TSettingKind::DateTime, std::nullopt, -1,
                                                    kSettingLogName, access);
  row.Load = [start_time, access](TIniFileEx& ini, const std::string& s, const std::string& k,
                                  TScheduleItem& item) {
    TDateTime& t = access(item);
    t = ReadDateNumber(ini, s, k, t);
    if (start_time) t = TruncateTime(t, true);
  };
  row.Save = [access](TIniFileEx& ini, const std::string& s, const std::string& k,
                      const TScheduleItem& item) {
    WriteDateNumber(ini, s, k, access(item));
    return true;
  };
  return row;
}

}  // namespace

const std::vector<TSettingRow<TScheduleItem>>& TScheduleItem::SettingRows() {
  using I = TScheduleItem;
  static const std::vector<TItemRow> rows = {
      TW_SETTING_BOOL(I, "DailyEnabled", DailyEnabled, false),
      DateRow("DailyStartTime", true, TW_SETTING_ACCESS(DailyStartTime)),
      TW_SETTING_BOOL(I, "WeeklyEnabled", WeeklyEnabled, false),
      DateRow("WeeklyStartTime", true, TW_SETTING_ACCESS(WeeklyStartTime)),
      TW_SETTING_BOOL(I, "Monday", WeeklyMonday, false),
      TW_SETTING_BOOL(I, "Tuesday", WeeklyTuesday, false),
      TW_SETTING_BOOL(I, "Wednesday", WeeklyWednesday, false),
      TW_SETTING_BOOL(I, "Thrusday", WeeklyThursday, false),
      TW_SETTING_BOOL(I, "Friday", WeeklyFriday, false),
      TW_SETTING_BOOL(I, "Saturday", WeeklySaturday, false),
      TW_SETTING_BOOL(I, "Sunday", WeeklySunday, false),
      TW_SETTING_BOOL(I, "MonthlyEnabled", MonthlyEnabled, false),
      DateRow("MonthlyStartTime", true, TW_SETTING_ACCESS(MonthlyStartTime)),
      TW_SETTING_INT(I, "MonthlyStartDay", MonthlyStartDay, 0),
      TW_SETTING_BOOL(I, "OneTimeEnabled", OneTimeEnabled, false),
      DateRow("OneTimeStartTime", true, TW_SETTING_ACCESS(OneTimeStartTime)),
      DateRow("OneTimeStartDay", false, TW_SETTING_ACCESS(OneTimeStartDay)),
      // Only the flag is read here: LoadFromIni applies it once the unit is
      // known, as the setter restarts the interval count in that unit.
      TW_SETTING_BOOL(I, "MinuteIntervalEnabled", FMinuteIntervalEnabled, false),
      TW_SETTING_INT(I, "MinuteInterval", Interval, 0),
      TW_SETTING_RANGE(I, "IntervalType", IntervalType, itMinutes, itHours),
  };
  return rows;
}

void TScheduleItem::LoadFromIni(TIniFileEx& ini, const std::string& s, TDateTime now) {
  ID = s;
  FEnabled = true;
  // Dates the section lacks read as the moment of loading.
  DailyStartTime = WeeklyStartTime = MonthlyStartTime = OneTimeStartTime = OneTimeStartDay = now;
  LoadSettingRows(SettingRows(), ini, s, *this);
  SetIntervalEnabled(FMinuteIntervalEnabled, now);
}

void TScheduleItem::SaveToIni(TIniFileEx& ini) const {
  SaveSettingRows(SettingRows(), ini, ID, *this);
}

const std::vector<TSettingRow<TScheduleEvents>>& ScheduleEventRows() {
  using E = TScheduleEvents;
  static const std::vector<TSettingRow<E>> rows = {
      TW_SETTING_BOOL(E, "OnLogoff", OnLogoff, false),
      TW_SETTING_BOOL(E, "OnShutdown", OnShutdown, false),
      TW_SETTING_BOOL(E, "OnStartup", OnStartup, false),
      TW_SETTING_BOOL(E, "OnInsertion", OnInsertion, false),
  };
  return rows;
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
  LoadSettingRows(ScheduleEventRows(), ini, kMiscSection, events);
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
  SaveSettingRows(ScheduleEventRows(), ini, kMiscSection, events);
  if (!ini.UpdateFile()) {
    if (error) *error = ini.LastError();
    return false;
  }
  return true;
}

}  // namespace tw
