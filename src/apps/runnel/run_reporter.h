#pragma once
// What a runner tells the desktop window about its run. The window channel
// implements it; until a window listens, the runner reports to nobody.
#include <string>

#include "engine/profile_run.h"

namespace tw {

class TRunReporter {
 public:
  virtual ~TRunReporter() = default;
  virtual void StateChanged(TProfileRun&, TProfileState, const std::string& /*message*/) {}
  virtual void Progress(TProfileRun&, const std::string& /*text*/) {}
  virtual void FileEnded(TProfileRun&, TProfileNotify*) {}
};

}  // namespace tw
