#pragma once
// The scheduler's remote interface: the operations the desktop window and
// the profile tool call on the running scheduler over the local socket
// "TidewellScheduleService". None has a result; a caller whose call fails
// (nobody listening) carries on.
#include <string>

namespace tw {

constexpr const char* kScheduleServiceChannel = "TidewellScheduleService";

class IScheduleControl {
 public:
  virtual ~IScheduleControl() = default;
  // A profile was added, edited or cloned, its schedule changed or its
  // real-time mode switched: read it again.
  virtual void AddUpdateProfile(const std::string& AID) = 0;
  virtual void DeleteProfile(const std::string& AID) = 0;
  // Answer with the next run of that profile (empty: of every profile)
  // through the window's response channel.
  virtual void GetScheduleInfo(const std::string& AID) = 0;
  // The window (re)connects or closes.
  virtual void GUIExit(bool ARunning, bool AStopScheduler) = 0;
  virtual void SetDebugMode(bool ADebugMode) = 0;
};

}  // namespace tw
