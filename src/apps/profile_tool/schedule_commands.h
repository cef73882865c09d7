#pragma once
// The schedule commands of tidewell-profile: a schedule written as words on
// the command line ("daily 09:00", "every 15 minutes", "on startup") becomes
// a schedule item or an event trigger of a profile, and a profile's schedule
// is printed back in the same words. The caller finds the profile and tells
// a running scheduler when the schedule file was written.
#include <string>
#include <vector>

#include "platform/datetime.h"

namespace tw {

class TProfile;

extern const char kScheduleUsage[];

// code: the tool's exit code (0, 1 when the file cannot be written, 2 for
// input it cannot take, with the reason on stderr). written: the schedule
// file changed. Bad input never writes.
struct TScheduleCommandResult {
  int code = 0;
  bool written = false;
};

// spec: the words after the profile name ("weekly", "mon,fri", "08:30").
TScheduleCommandResult AddSchedule(TProfile& profile, const std::vector<std::string>& spec,
                                   TDateTime now = NowLocal());
// what: "all", an item number as ShowSchedule counts them, or "on EVENT".
TScheduleCommandResult RemoveSchedule(TProfile& profile, const std::vector<std::string>& what);
// Numbered items, event triggers and the next run, on stdout.
void ShowSchedule(TProfile& profile, TDateTime now = NowLocal());

}  // namespace tw
