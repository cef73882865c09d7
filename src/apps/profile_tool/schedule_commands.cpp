/*
 * Turns the words of a schedule command into a change of a profile and writes its schedule file.
 * Adding parses the words completely before the profile is touched; a parser that meets bad input
 * throws, and the add command turns that into a message and exit code 2. Times of day and dates
 * become items in the profile's list, while events are plain flags on the profile. Removing and
 * showing share one counting rule, so the numbers printed are the numbers that can be removed. A
 * result is marked as written only after the save succeeded.
 */
#include "apps/profile_tool/schedule_commands.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "core/profile.h"
#include "core/schedule_item.h"
#include "core/str_utils.h"

namespace tw {

const char kScheduleUsage[] =
    "usage: tidewell-profile --schedule PROFILE daily HH:MM\n"
    "       tidewell-profile --schedule PROFILE weekly DAYS HH:MM     (DAYS: mon,wed,fri)\n"
    "       tidewell-profile --schedule PROFILE monthly DAY HH:MM     (DAY: 1 to 31)\n"
    "       tidewell-profile --schedule PROFILE once YYYY-MM-DD HH:MM\n"
    "       tidewell-profile --schedule PROFILE every N seconds|minutes|hours\n"
    "       tidewell-profile --schedule PROFILE on startup|logoff|shutdown|insertion\n"
    "       tidewell-profile --unschedule PROFILE all|N|on EVENT\n"
    "       tidewell-profile --show-schedule PROFILE\n"
    "       Times are local, 24-hour. Each --schedule adds one schedule; N is the\n"
    "       number --show-schedule gives it; \"all\" removes every schedule and\n"
    "       event trigger.\n";

namespace {

// Ties the typed word to the profile's flag through a member pointer, so adding, removing and
// showing all run over the same table. A new event needs a row here, plus its word in the usage
// and error texts, which spell the list out.
struct TEventName {
  const char* name;
  bool TProfile::*flag;
};
constexpr TEventName kEvents[] = {{"startup", &TProfile::ScheduleOnStartup},
                                  {"logoff", &TProfile::ScheduleOnLogoff},
                                  {"shutdown", &TProfile::ScheduleOnShutdown},
                                  {"insertion", &TProfile::ScheduleOnInsertion}};

// Used in both directions: ParseDays finds the flag for a word and Describe the word for a flag.
// The order of the rows is the order in which Describe lists the days.
struct TDayName {
  const char* name;
  bool TScheduleItem::*flag;
};
constexpr TDayName kDays[] = {
    {"mon", &TScheduleItem::WeeklyMonday},    {"tue", &TScheduleItem::WeeklyTuesday},
    {"wed", &TScheduleItem::WeeklyWednesday}, {"thu", &TScheduleItem::WeeklyThursday},
    {"fri", &TScheduleItem::WeeklyFriday},    {"sat", &TScheduleItem::WeeklySaturday},
    {"sun", &TScheduleItem::WeeklySunday}};

// Several words may lead to the same type, so "every 5 m" and "every 5 minutes" give the same
// item. Describe has its own words for the units and does not read this table.
struct TUnitName {
  const char* name;
  TIntervalType type;
};
constexpr TUnitName kUnits[] = {{"seconds", itSeconds}, {"second", itSeconds}, {"s", itSeconds},
                                {"minutes", itMinutes}, {"minute", itMinutes}, {"m", itMinutes},
                                {"hours", itHours},     {"hour", itHours},     {"h", itHours}};

// Input the tool cannot take: it is named on stderr, and the command ends with
// the tool's usage-error code before anything is written.
struct TBadInput {
  // Thrown by the parsing helpers below and caught in AddSchedule. RemoveSchedule calls none of
  // the helpers that throw and rejects bad input directly.
  std::string message;
};

TScheduleCommandResult Reject(const std::string& message) {
  std::fprintf(stderr, "tidewell-profile: %s\n", message.c_str());
  return {2, false};
}

// Plain decimal digits only: "+5", "5x" and "" are not numbers to a user
// typing a schedule, and nine digits cannot overflow.
std::optional<long> ParseCount(const std::string& text) {
  // The largest value let through is 999999999, which fits a 32-bit integer, so callers can narrow
  // the result without a further check. Signs and blanks fail the digit test in the loop. Leading
  // zeros are fine: "07" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "H:MM" or "HH:MM", 00:00 to 23:59.
void ParseClock(const std::string& text, int& hour, int& minute) {
  // Without a colon the minutes stay empty and fail the length test below. "7:05" gives 7 and 5;
  // "7:5" is refused because the minutes need two digits, and "24:00" because the hour ends at 23.
  const size_t colon = text.find(':');
  const std::string h = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string m = colon == std::string::npos ? "" : text.substr(colon + 1);
  const auto hv = ParseCount(h);
  const auto mv = ParseCount(m);
  if (h.size() > 2 || m.size() != 2 || !hv || !mv || *hv > 23 || *mv > 59)
    throw TBadInput{"\"" + text + "\" is not a time of day (HH:MM, 00:00 to 23:59)"};
  hour = static_cast<int>(*hv);
  minute = static_cast<int>(*mv);
}

// Only the time of day of a start time counts for the repeating schedules;
// today's date keeps the stored number an ordinary recent date.
TDateTime StartTimeToday(const std::string& clock, TDateTime now) {
  // With now at 16:40 and the text "07:30", the result is 07:30 of the same day, although that
  // moment has passed. A bad time throws from ParseClock before any date is worked out.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  ParseClock(clock, h, mi);
  DecodeDateTime(now, &y, &mo, &d, nullptr, nullptr, nullptr, nullptr);
  return EncodeDateTime(y, mo, d, h, mi);
}

void ParseDays(const std::string& text, TScheduleItem& item) {
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // For the last day comma is npos, and the length then exceeds what is left, so substr takes
    // the rest of the text.
    const std::string day = LowerCase(text.substr(start, comma - start));
    // Each piece between commas has to be a day, so "mon,,fri" and a trailing comma are refused
    // for their empty piece. Naming a day twice just sets its flag again.
    bool known = false;
    for (const TDayName& d : kDays)
      if (day == d.name) item.*d.flag = known = true;
    if (!known)
      throw TBadInput{"unknown day \"" + day + "\" (mon, tue, wed, thu, fri, sat or sun)"};
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// The count includes the leading word of the form. Callers run this before they index into spec,
// so spec[1] and spec[2] exist whenever they are read.
void ExpectWords(const std::vector<std::string>& spec, size_t count, const char* form) {
  if (spec.size() != count) throw TBadInput{std::string("expected \"") + form + "\""};
}

// An event name, or a new item of the profile for the other forms.
std::unique_ptr<TScheduleItem> ParseSpec(TProfile& profile, const std::vector<std::string>& spec,
                                         TDateTime now, bool TProfile::*& event) {
  // The two kinds of result exclude each other: "on" sets event and returns null, and the other
  // forms return an item and leave event untouched. The caller therefore has to pass event in as
  // null.
  if (spec.empty()) throw TBadInput{"no schedule given"};
  const std::string kind = LowerCase(spec[0]);
  if (kind == "on") {
    ExpectWords(spec, 2, "on startup|logoff|shutdown|insertion");
    for (const TEventName& e : kEvents)
      if (SameText(spec[1], e.name)) {
        event = e.flag;
        return nullptr;
      }
    throw TBadInput{"unknown event \"" + spec[1] + "\" (startup, logoff, shutdown or insertion)"};
  }
  // The item knows the profile but is not in its list yet. If a later check throws, the unique_ptr
  // frees it and the list is unchanged.
  auto item = std::make_unique<TScheduleItem>(&profile, now);
  item->SetEnabled(true);
  if (kind == "daily") {
    ExpectWords(spec, 2, "daily HH:MM");
    item->DailyEnabled = true;
    item->DailyStartTime = StartTimeToday(spec[1], now);
  } else if (kind == "weekly") {
    ExpectWords(spec, 3, "weekly DAYS HH:MM");
    ParseDays(spec[1], *item);
    item->WeeklyEnabled = true;
    item->WeeklyStartTime = StartTimeToday(spec[2], now);
  } else if (kind == "monthly") {
    ExpectWords(spec, 3, "monthly DAY HH:MM");
    const auto day = ParseCount(spec[1]);
    if (!day || *day < 1 || *day > 31)
      throw TBadInput{"\"" + spec[1] + "\" is not a day of the month (1 to 31)"};
    item->MonthlyEnabled = true;
    item->MonthlyStartDay = static_cast<int32_t>(*day);
    item->MonthlyStartTime = StartTimeToday(spec[2], now);
  } else if (kind == "once") {
    ExpectWords(spec, 3, "once YYYY-MM-DD HH:MM");
    // The %n stores how many characters were read and is not counted by sscanf, hence the
    // comparison with 3. It catches text such as a one-digit month followed by a stray letter at
    // the end: that is ten characters long and yields three numbers, but used is 9. A date that
    // does not exist is left for TryEncodeDateTime to refuse.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, used = 0;
    TDateTime at = 0;
    ParseClock(spec[2], h, mi);
    if (spec[1].size() != 10 ||
        std::sscanf(spec[1].c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10 ||
        !TryEncodeDateTime(y, mo, d, h, mi, 0, 0, at))
      throw TBadInput{"\"" + spec[1] + "\" is not a date (YYYY-MM-DD)"};
    // A one-time schedule in the past would never run, which the user
    // cannot see from a successful command.
    if (at <= now) throw TBadInput{spec[1] + " " + spec[2] + " is in the past"};
    item->OneTimeEnabled = true;
    // The day is stored without a time, while the start time holds the full moment. Describe takes
    // the date from the first and the clock from the second.
    item->OneTimeStartDay = EncodeDateTime(y, mo, d);
    item->OneTimeStartTime = at;
  } else if (kind == "every") {
    ExpectWords(spec, 3, "every N seconds|minutes|hours");
    const auto n = ParseCount(spec[1]);
    if (!n || *n <= 0)
      throw TBadInput{"\"" + spec[1] + "\" is not an interval (a whole number above 0)"};
    const TUnitName* unit = nullptr;
    // Nothing breaks out of this loop, which is harmless because the words in the table are all
    // different.
    for (const TUnitName& u : kUnits)
      if (SameText(spec[2], u.name)) unit = &u;
    if (!unit) throw TBadInput{"unknown unit \"" + spec[2] + "\" (seconds, minutes or hours)"};
    item->Interval = static_cast<int32_t>(*n);
    item->IntervalType = unit->type;
    // After the unit: the count restarts at now in that unit.
    item->SetIntervalEnabled(true, now);
  } else {
    throw TBadInput{"unknown schedule \"" + spec[0] +
                    "\" (daily, weekly, monthly, once, every or on)"};
  }
  return item;
}

// A profile nobody scheduled still holds one empty item; it is not shown and
// not counted.
size_t ListedItems(const TProfile& profile) {
  // Only a single item without a schedule counts as none. In a longer list every item counts, even
  // an unscheduled one, so that a shown number is always the position in the list plus one.
  const auto& items = profile.ScheduleItems;
  return items.size() == 1 && !items[0]->Scheduled() ? 0 : items.size();
}

// Both commands end here once the input was accepted. On failure the profile in memory already
// holds the change, but the result says it was not written, so the scheduler is not told.
TScheduleCommandResult Write(TProfile& profile) {
  if (!profile.SaveSchedules()) {
    std::fprintf(stderr, "tidewell-profile: cannot write %s\n", profile.ScheduleFileName().c_str());
    return {1, false};
  }
  return {0, true};
}

// Seconds appear only when asked for and not zero. The next run of an interval schedule can fall
// at 14:05:30 and is then shown in full, while 14:05:00 is shown as 14:05.
std::string Clock(TDateTime t, bool with_seconds = false) {
  int h = 0, m = 0, s = 0;
  DecodeDateTime(t, nullptr, nullptr, nullptr, &h, &m, &s, nullptr);
  char text[16];
  if (with_seconds && s != 0)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
  else
    std::snprintf(text, sizeof text, "%02d:%02d", h, m);
  return text;
}

std::string Date(TDateTime t) {
  int y = 0, m = 0, d = 0;
  DecodeDateTime(t, &y, &m, &d, nullptr, nullptr, nullptr, nullptr);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

// Close to the words --schedule takes, so the user can see what to type to
// get the same schedule.
std::string Describe(const TScheduleItem& item) {
  // One item can have several kinds switched on at once, although AddSchedule makes items with
  // just one. All of them are listed, as in "daily at 07:30; every 2 hours".
  std::vector<std::string> parts;
  if (item.DailyEnabled) parts.push_back("daily at " + Clock(item.DailyStartTime));
  if (item.WeeklyEnabled) {
    std::string days;
    for (const TDayName& d : kDays)
      if (item.*d.flag) days += (days.empty() ? "" : ",") + std::string(d.name);
    // A weekly schedule with no day flag set is possible in a stored profile, and naming that is
    // clearer than printing an empty list.
    parts.push_back("weekly on " + (days.empty() ? std::string("no day") : days) + " at " +
                    Clock(item.WeeklyStartTime));
  }
  if (item.MonthlyEnabled)
    parts.push_back("monthly on day " + std::to_string(item.MonthlyStartDay) + " at " +
                    Clock(item.MonthlyStartTime));
  if (item.OneTimeEnabled)
    parts.push_back("once on " + Date(item.OneTimeStartDay) + " at " +
                    Clock(item.OneTimeStartTime));
  // An interval of 0 is left out even when enabled, in line with ParseSpec, which accepts only
  // numbers above 0.
  if (item.IntervalEnabled() && item.Interval > 0) {
    // Indexed by the interval type, so the order has to follow the numeric values of itSeconds,
    // itMinutes and itHours, and a further unit needs a word here.
    static const char* const kUnitWords[] = {"second", "minute", "hour"};
    parts.push_back("every " + std::to_string(item.Interval) + " " + kUnitWords[item.IntervalType] +
                    (item.Interval == 1 ? "" : "s"));
  }
  if (parts.empty()) return "not scheduled";
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
  return text;
}

}  // namespace

TScheduleCommandResult AddSchedule(TProfile& profile, const std::vector<std::string>& spec,
                                   TDateTime now) {
  bool TProfile::*event = nullptr;
  std::unique_ptr<TScheduleItem> item;
  // The profile's flags and item list are changed only after this block, so rejected input leaves
  // them as they were.
  try {
    item = ParseSpec(profile, spec, now, event);
  } catch (const TBadInput& bad) {
    return Reject(bad.message);
  }
  if (event) {
    // An event is a flag and not a list entry, so adding it twice changes nothing and it gets no
    // number.
    profile.*event = true;
  } else {
    // When nothing is listed, the list is either empty or holds just the unscheduled item.
    // Clearing it makes the new schedule number 1; otherwise the empty item would start to count
    // and push it to 2.
    if (ListedItems(profile) == 0) profile.ScheduleItems.clear();
    profile.ScheduleItems.push_back(std::move(item));
  }
  return Write(profile);
}

TScheduleCommandResult RemoveSchedule(TProfile& profile, const std::vector<std::string>& what) {
  if (what.size() == 2 && SameText(what[0], "on")) {
    for (const TEventName& e : kEvents)
      if (SameText(what[1], e.name)) {
        // Switching off an event that was not set still writes the file and counts as success, so
        // a script can repeat the command.
        profile.*e.flag = false;
        return Write(profile);
      }
    return Reject("unknown event \"" + what[1] + "\" (startup, logoff, shutdown or insertion)");
  }
  if (what.size() != 1) return Reject("expected \"all\", an item number or \"on EVENT\"");
  if (SameText(what[0], "all")) {
    // The list is left quite empty here, without a placeholder item; ListedItems returns 0 for
    // that as well.
    profile.ScheduleItems.clear();
    for (const TEventName& e : kEvents) profile.*e.flag = false;
    return Write(profile);
  }
  const auto n = ParseCount(what[0]);
  const size_t listed = ListedItems(profile);
  // The tests run from left to right, so the value is read only if there is one and is converted
  // to an unsigned size only once it is at least 1. With nothing listed, every number is refused.
  if (!n || *n < 1 || static_cast<size_t>(*n) > listed)
    return Reject("no schedule item \"" + what[0] + "\" (the profile has " +
                  std::to_string(listed) + "; see --show-schedule)");
  // Numbers start at 1 and positions at 0. The items behind the removed one move up: after
  // removing 1 of 3, the former 2 is the new 1, so a script that removes several should start with
  // the highest number.
  profile.ScheduleItems.erase(profile.ScheduleItems.begin() + (*n - 1));
  return Write(profile);
}

void ShowSchedule(TProfile& profile, TDateTime now) {
  std::printf("Schedule of \"%s\":\n", profile.Name.c_str());
  const size_t listed = ListedItems(profile);
  if (listed == 0) std::printf("  no schedule items\n");
  for (size_t i = 0; i < listed; ++i)
    std::printf("  %zu. %s\n", i + 1, Describe(*profile.ScheduleItems[i]).c_str());
  // Events are printed without a number because they are removed by name, with "on EVENT".
  for (const TEventName& e : kEvents)
    if (profile.*e.flag) std::printf("  on %s\n", e.name);
  // A result of 0 stands for no time at all. A profile started only by events has no clock time to
  // show, hence the wording "none by time".
  const TDateTime next = profile.GetNextSync(now);
  if (next == 0)
    std::printf("Next run: none by time\n");
  else
    std::printf("Next run: %s %s (local time)\n", Date(next).c_str(), Clock(next, true).c_str());
}

}  // namespace tw
