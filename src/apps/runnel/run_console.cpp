#include "apps/runnel/run_console.h"

#include <unistd.h>

#include <cstdio>

#include "core/log_file.h"
#include "core/profile.h"
#include "engine/sync_log.h"

namespace tw {

namespace {

// Keeps the line within a common terminal width: the end of a long path
// says more than its start.
std::string Shorten(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return "..." + s.substr(s.size() - (max - 3));
}

const char* PhaseOf(TProfileState state) {
  switch (state) {
    case psBeginPreview:
    case psBeginListLocal:
      return "listing local";
    case psBeginConnect:
      return "connecting";
    case psConnected:
    case psBeginListRemote:
      return "listing remote";
    case psBeginLocalCRC:
      return "local checksums";
    case psBeginRemoteCRC:
      return "remote checksums";
    case psBeginBuildActions:
      return "comparing";
    case psBeginSync:
      return "transferring";
    default:
      return nullptr;
  }
}

}  // namespace

void TRunConsole::ClearLine() {
  if (line_shown_) std::fputs("\r\033[K", stderr);
  line_shown_ = false;
}

void TRunConsole::FileBegun(const TProfileNotify* item) {
  std::lock_guard<std::mutex> lock(lock_);
  current_file_ = item->IsToLocal() ? item->GetLocalPath() : item->GetRemotePath();
}

void TRunConsole::Refresh(TProfileRun& run) {
  if (!interactive_) return;
  std::lock_guard<std::mutex> lock(lock_);
  std::string line;
  if (run.States.Contains(psBeginSync)) {
    line = run.GetProgressString();
    std::string speed = run.GetSpeed();
    if (!speed.empty()) line += " | " + speed;
    if (!current_file_.empty()) line += " | " + Shorten(current_file_, 50);
  } else {
    line = (phase_.empty() ? std::string("starting") : phase_) + ": " +
           std::to_string(run.LocalFileNumber) + " local, " + std::to_string(run.RemoteFileNumber) +
           " remote";
  }
  ClearLine();
  std::fputs(Shorten(line, 118).c_str(), stderr);
  std::fflush(stderr);
  line_shown_ = true;
}

void TRunConsole::StateChanged(TProfileRun&, TProfileState state, const std::string&) {
  std::lock_guard<std::mutex> lock(lock_);
  if (const char* phase = PhaseOf(state)) phase_ = phase;
}

void TRunConsole::Error(const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  ClearLine();
  std::fprintf(stderr, "runnel: %s\n", text.c_str());
}

void TRunConsole::Finish(TProfileRun& run, int exit_code) {
  std::lock_guard<std::mutex> lock(lock_);
  ClearLine();
  const TProfile& p = run.Profile();
  if (exit_code != 0) {
    if (!run.ErrorState.NoError() || !run.LastErrorMessage.empty())
      std::fprintf(stderr, "runnel: %s: %s\n", p.Name.c_str(),
                   run.ErrorState.ToString().empty() ? run.LastErrorMessage.c_str()
                                                     : run.ErrorState.ToString().c_str());
    if (run.Failed > 0)
      std::fprintf(stderr, "runnel: %s: %d item(s) failed\n", p.Name.c_str(), run.Failed.load());
    if (run.Cancelled()) std::fprintf(stderr, "runnel: %s: cancelled\n", p.Name.c_str());
  }
  if (!interactive_) return;
  std::fprintf(
      stderr, "%s: %s\n", p.Name.c_str(),
      run.OneLineSummary.empty() ? run.UpdateSummary().c_str() : run.OneLineSummary.c_str());
  if (p.LogFile && !p.LogFile->CurrentLogPath.empty() && p.LogFile->Enabled)
    std::fprintf(stderr, "log: %s\n", p.LogFile->CurrentLogPath.c_str());
}

}  // namespace tw
