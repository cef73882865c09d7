#pragma once
// Runs the profiles named on the command line one after another, each in
// its own headless runner, waiting for each to end. Without a desktop
// session the tray texts go to standard error.
#include <string>

#include "core/command_line_info.h"

namespace tw {

class TCommandLineMode {
 public:
  // Exit codes of our own; otherwise the last runner's code is passed on.
  static constexpr int kExitUnknownProfile = 5;
  static constexpr int kExitRunnerNotStarted = 6;

  // The exit code: the last runner's (0 when none ran), unless a name was
  // unknown or a runner could not start, which a script must not mistake
  // for success.
  int Run(TCommandLineInfo& info);

 private:
  void Tell(const std::string& text);
};

}  // namespace tw
