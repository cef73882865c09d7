#include "core/schedule_item.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "core/ini_file.h"
#include "core/res.h"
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

namespace {

// Next-run arithmetic runs on whole milliseconds of the wall clock: the
// date-time number is a float, and comparing to the millisecond and adding
// days must not drift. Whole days are added to the wall-clock time, so a
// daylight saving change never shifts the time of day.
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;

int64_t WallMs(TDateTime t) {
  return DateTimeToUnixMs(t);
}

int64_t FloorTo(int64_t ms, int64_t unit) {
  const int64_t q = ms / unit;
  return (q - (ms % unit < 0 ? 1 : 0)) * unit;
}

int64_t TimeOfDayMs(TDateTime t) {
  const int64_t ms = WallMs(t);
  return ms - FloorTo(ms, kMsPerDay);
}

// Monday 1 ... Sunday 7.
int IsoWeekday(int64_t ms) {
  return (DayOfWeek(UnixMsToDateTime(ms)) + 5) % 7 + 1;
}

// Smallest whole number of steps that brings from up to at least to.
int64_t StepsToReach(int64_t from, int64_t to, int64_t step) {
  return from >= to ? 0 : (to - from + step - 1) / step;
}

}  // namespace

TDateTime TScheduleItem::GetNextSync(TDateTime check_time, TDateTime& last_due_time) {
  EventType = etNone;
  const int64_t check = WallMs(check_time);
  const int64_t today = FloorTo(check, kMsPerDay);
  const int64_t check_tod = check - today;
  std::optional<int64_t> best;
  auto offer = [&best](int64_t candidate) {
    if (!best || candidate < *best) best = candidate;
  };

  if (DailyEnabled) {
    int64_t c = today + TimeOfDayMs(DailyStartTime);
    while (c < check) c += kMsPerDay;
    offer(c);
  }

  if (WeeklyEnabled) {
    const bool chosen[8] = {false,          WeeklyMonday, WeeklyTuesday,  WeeklyWednesday,
                            WeeklyThursday, WeeklyFriday, WeeklySaturday, WeeklySunday};
    const int d = IsoWeekday(check);
    const int64_t start_tod = TimeOfDayMs(WeeklyStartTime);
    int offset = -1;
    for (int j = d; j <= 7 && offset < 0; ++j)
      if (chosen[j] && (j != d || start_tod > check_tod)) offset = j - d;
    for (int j = 1; j <= 7 && offset < 0; ++j)
      if (chosen[j]) offset = 7 - d + j;
    if (offset >= 0) offer(today + offset * kMsPerDay + start_tod);
  }

  if (MonthlyEnabled) {
    int y = 0, m = 0, t = 0;
    DecodeDateTime(check_time, &y, &m, &t, nullptr, nullptr, nullptr, nullptr);
    const int days_in_month = DaysInMonth(y, m);
    // Kept lowered: a day-31 schedule checked in February stays on the 28th.
    if (MonthlyStartDay > days_in_month) MonthlyStartDay = days_in_month;
    const int s = MonthlyStartDay;
    const int64_t start_tod = TimeOfDayMs(MonthlyStartTime);
    // A day below 1 names no day of any month; counting with it would give a
    // time already past, due again at every check.
    if (s >= 1) {
      int offset;
      if (t == s && start_tod > check_tod)
        offset = 0;
      else if (t < s)
        offset = s - t;
      else
        offset = days_in_month + s - t;
      offer(today + offset * kMsPerDay + start_tod);
    }
  }

  if (OneTimeEnabled) {
    const int64_t c = FloorTo(WallMs(OneTimeStartDay), kMsPerDay) + TimeOfDayMs(OneTimeStartTime);
    if (c > check) offer(c);
  }

  if (IntervalEnabled() && Interval > 0) {
    const bool seconds = IntervalType == itSeconds;
    const int64_t unit =
        seconds ? kMsPerSecond : (IntervalType == itHours ? kMsPerHour : kMsPerMinute);
    const int64_t step = static_cast<int64_t>(Interval) * unit;
    int64_t q = WallMs(LastMinuteInterval) + step;
    if (!seconds) q = FloorTo(q, kMsPerMinute);
    // After the first tick every tick keeps the seconds cleared, so the
    // count of ticks up to the check time is plain division: an anchor years
    // back with a one-second interval costs nothing.
    const int64_t check_minute = FloorTo(check, kMsPerMinute);
    q += StepsToReach(q, seconds ? check : check_minute, step) * step;
    last_due_time = UnixMsToDateTime(q);
    if (q == check)
      LastMinuteInterval = UnixMsToDateTime(FloorTo(check, seconds ? kMsPerSecond : kMsPerMinute));
    // The tick of the current minute counts as taken.
    if (!seconds && FloorTo(q, kMsPerMinute) == check_minute) q += kMsPerMinute;
    if (!best || q <= *best) EventType = etMinuteInteval;
    offer(q);
  }

  return best ? UnixMsToDateTime(FloorTo(*best, kMsPerSecond)) : 0;
}

std::string TScheduleItem::GetNextSyncString(TDateTime cur_time) {
  TDateTime last_due = 0;
  const TDateTime n = GetNextSync(cur_time, last_due);
  if (n == 0) return ResText("siNotScheduled");
  const std::string time = IntervalType == itSeconds ? TimeToStr(n) : ShortTimeToStr(n);
  const int64_t day = FloorTo(WallMs(n), kMsPerDay);
  const int64_t cur_day = FloorTo(WallMs(cur_time), kMsPerDay);
  switch ((day - cur_day) / kMsPerDay) {
    case 0:
      return time + ResText("siToday");
    case 1:
      return time + ResText("siTomorrow");
    case 2:
      return time + ResText("siAfterTomorrow");
    default:
      break;
  }
  std::string text = DateToStr(n) + " " + ShortTimeToStr(n);
  // Weeks run Monday to Sunday; comparing their Mondays also counts the
  // last week of December into the first of January as the next one.
  const int64_t monday = day - (IsoWeekday(day) - 1) * kMsPerDay;
  const int64_t cur_monday = cur_day - (IsoWeekday(cur_day) - 1) * kMsPerDay;
  if (monday - cur_monday == 7 * kMsPerDay) text += ResText("siNextWeek");
  return text;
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
