#pragma once
// What the desktop program's command line asks for. Each argument is
// looked for the options in a fixed order and the first one it contains
// wins, so an argument is never read as two options; anything else is
// ignored without a message.
#include <deque>
#include <string>

namespace tw {

class TCommandLineInfo {
 public:
  // Reads one argument; always true (unknown arguments are ignored).
  bool Add(const std::string& arg);
  void AddProfile(const std::string& name) { Profiles.push_back(name); }
  void ClearProfiles() { Profiles.clear(); }
  // Removes and returns the first name; false when none is left.
  bool NextProfile(std::string& name);

  std::deque<std::string> Profiles;
  bool Enabled = false;
  bool NoLog = false;
  bool Shutdown = false;
  bool AllProfile = false;
  bool MarkAsUnchanged = false;
};

}  // namespace tw
