#pragma once
// The runner's terminal output: one live progress line while the run lasts
// and a summary at the end when standard error is a terminal; only errors
// otherwise, so that cron mail and service logs stay quiet on success.
#include <mutex>
#include <string>

#include "engine/profile_run.h"

namespace tw {

class TRunConsole {
 public:
  explicit TRunConsole(bool interactive) : interactive_(interactive) {}

  void FileBegun(const TProfileNotify* item);
  // Redraws the progress line (interactive only).
  void Refresh(TProfileRun& run);
  void StateChanged(TProfileRun& run, TProfileState state, const std::string& message);
  // The closing lines: the summary, errors and where the log is.
  void Finish(TProfileRun& run, int exit_code);
  void Error(const std::string& text);

 private:
  void ClearLine();
  // Writes one line with its control characters escaped.
  void PrintLine(const std::string& line);

  bool interactive_;
  std::mutex lock_;
  std::string current_file_;
  std::string phase_;
  bool line_shown_ = false;
};

}  // namespace tw
