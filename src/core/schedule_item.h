#pragma once
// TScheduleItem: one schedule of a profile (daily, weekly, monthly, once, or
// every N seconds/minutes/hours), and TScheduleFile: the file
// "<config>/Schedule/<ID>.schedule" that holds a profile's schedules and its
// event triggers. The scheduler service reads the same file, so its layout is
// fixed.
//
// Start times are the user's wall-clock times (local time): "daily at 09:00"
// keeps meaning 09:00 across daylight-saving changes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/datetime.h"

namespace tw {

class TIniFileEx;
class TProfile;
template <typename Owner>
struct TSettingRow;

enum TEventType : int32_t { etNone = 0, etOnetime = 1, etMinuteInteval = 2 };
enum TIntervalType : int32_t { itSeconds = 0, itMinutes = 1, itHours = 2 };

class TScheduleItem {
 public:
  // now: the local time that the start times and the interval anchor take.
  explicit TScheduleItem(TProfile* profile = nullptr, TDateTime now = NowLocal());
  TScheduleItem(const TScheduleItem&) = delete;
  TScheduleItem& operator=(const TScheduleItem&) = delete;

  // Any of the daily, weekly, monthly, one-time or interval schedules is on;
  // an interval of 0 or less counts as off.
  bool Scheduled() const;
  // Scheduled, and the item came from a stored file (or was enabled).
  bool Enabled() const { return Scheduled() && FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  bool IntervalEnabled() const { return FMinuteIntervalEnabled; }
  // Also restarts the interval count at `now` (milliseconds cleared, and the
  // seconds too unless the unit is seconds).
  void SetIntervalEnabled(bool value, TDateTime now = NowLocal());

  // One section of the schedule file, named by ID. Reading marks the item
  // enabled, clears the seconds of the four start times and restarts the
  // interval count at `now`.
  void LoadFromIni(TIniFileEx& ini, const std::string& section, TDateTime now = NowLocal());
  void SaveToIni(TIniFileEx& ini) const;
  // The keys of an item's section in the order SaveToIni writes them (see
  // core/settings_table.h).
  static const std::vector<TSettingRow<TScheduleItem>>& SettingRows();

  // Next run at or after check_time (local wall-clock time), 0 when nothing
  // is scheduled. last_due_time receives the interval tick computed on the
  // way (unchanged when the interval is off). May move LastMinuteInterval and
  // MonthlyStartDay, and sets EventType.
  TDateTime GetNextSync(TDateTime check_time, TDateTime& last_due_time);
  // The text the window shows for the next run ("siNotScheduled", or the time
  // followed by "siToday"/"siTomorrow"/..., from the language file).
  std::string GetNextSyncString(TDateTime cur_time);

 private:
  bool FEnabled = false;
  bool FMinuteIntervalEnabled = false;

 public:
  std::string ID;  // a new GUID; the section name in the file
  bool DailyEnabled = false;
  TDateTime DailyStartTime;
  bool WeeklyEnabled = false;
  TDateTime WeeklyStartTime;
  bool WeeklyMonday = false;
  bool WeeklyTuesday = false;
  bool WeeklyWednesday = false;
  bool WeeklyThursday = false;
  bool WeeklyFriday = false;
  bool WeeklySaturday = false;
  bool WeeklySunday = false;
  bool MonthlyEnabled = false;
  TDateTime MonthlyStartTime;
  int32_t MonthlyStartDay = 0;
  bool OneTimeEnabled = false;
  TDateTime OneTimeStartTime;
  TDateTime OneTimeStartDay;  // the date only
  int32_t Interval = 0;
  // Anchor from which interval ticks are counted.
  TDateTime LastMinuteInterval;
  TIntervalType IntervalType = itSeconds;
  // Not stored.
  bool AutoShutdown = false;
  bool RealTimeEnabled = false;
  bool MarkForDelete = false;
  TProfile* AttachedProfile;
  std::string LastSyncString;
  TDateTime PreviousNextSync = 0;
  TEventType EventType = etNone;
};

using TScheduleItemList = std::vector<std::unique_ptr<TScheduleItem>>;

// The profile's event triggers, kept in the file's "MiscOpts" section.
struct TScheduleEvents {
  bool OnLogoff = false;
  bool OnShutdown = false;
  bool OnStartup = false;
  bool OnInsertion = false;
};

// The keys of "MiscOpts", in the order they are written.
const std::vector<TSettingRow<TScheduleEvents>>& ScheduleEventRows();

class TScheduleFile {
 public:
  // "<config_folder>Schedule/<profile_id>.schedule"; config_folder ends with "/".
  static std::string FileName(const std::string& config_folder, const std::string& profile_id);

  // Replaces items and events with the file's content; items belong to
  // `owner`. A file without any schedule section (or no file) yields one new,
  // unscheduled item. False when the file exists but cannot be read; what
  // was read stays.
  static bool Load(const std::string& path, TProfile* owner, TScheduleItemList& items,
                   TScheduleEvents& events, TDateTime now = NowLocal());
  // Replaces the whole file (creating its folder): one section per item in
  // list order, then "MiscOpts". False, with the reason in *error, when the
  // file cannot be written.
  static bool Save(const std::string& path, const TScheduleItemList& items,
                   const TScheduleEvents& events, std::string* error = nullptr);
};

}  // namespace tw
