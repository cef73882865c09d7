/*
 * Turns a run's state changes, file starts and counters into text on standard error. StateChanged
 * and FileBegun only store the phase and the path; Refresh, driven by the runner's timer, builds
 * the progress line from them. Finish writes the closing lines once the run has ended. One mutex
 * guards the stored texts and the output, and line_shown_ records whether an unfinished progress
 * line must be erased before other text is written.
 */
#include "apps/runnel/run_console.h"

#include <unistd.h>

#include <cstdio>

#include "core/log_file.h"
#include "core/profile.h"
#include "core/str_utils.h"
#include "engine/sync_log.h"

namespace tw {

namespace {

// Keeps the line within a common terminal width: the end of a long path
// says more than its start.
std::string Shorten(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // Sizes are in bytes and max must be at least 3, or the subtraction wraps. With max 50, a path
  // of 60 bytes becomes the dots plus its last 47 bytes.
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
    // Null means the state has no phase text of its own, and StateChanged then keeps the earlier
    // one.
    default:
      return nullptr;
  }
}

}  // namespace

// Every text the console shows goes through here: names from servers and
// disks must not move the cursor, clear the screen or forge a line.
void TRunConsole::PrintLine(const std::string& line) {
  std::fputs((EscapeControlChars(line) + "\n").c_str(), stderr);
}

// The caller holds lock_. Nothing is written unless Refresh drew a line, so redirected output gets
// no escape sequences.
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
    // While connecting with 12 local files counted, this gives "connecting: 12 local, 0 remote".
    line = (phase_.empty() ? std::string("starting") : phase_) + ": " +
           std::to_string(run.LocalFileNumber) + " local, " + std::to_string(run.RemoteFileNumber) +
           " remote";
  }
  // The new line may be shorter than the old one, whose tail would otherwise stay visible.
  ClearLine();
  // Escaped before shortening, so that the cut never splits an escape.
  std::fputs(Shorten(EscapeControlChars(line), 118).c_str(), stderr);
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
  PrintLine("runnel: " + text);
}

void TRunConsole::Finish(TProfileRun& run, int exit_code) {
  std::lock_guard<std::mutex> lock(lock_);
  ClearLine();
  const TProfile& p = run.Profile();
  if (exit_code != 0) {
    const std::string prefix = "runnel: " + p.Name + ": ";
    // ErrorState's text comes first; LastErrorMessage stands in when that text is empty.
    if (!run.ErrorState.NoError() || !run.LastErrorMessage.empty())
      PrintLine(prefix + (run.ErrorState.ToString().empty() ? run.LastErrorMessage
                                                            : run.ErrorState.ToString()));
    if (run.Failed > 0) PrintLine(prefix + std::to_string(run.Failed.load()) + " item(s) failed");
    if (const int32_t left_out = run.FoldersLeftOut())
      PrintLine(prefix + std::to_string(left_out) +
                " folder(s) could not be listed and were left out");
    if (run.UnzipRefused > 0)
      PrintLine(prefix + std::to_string(run.UnzipRefused.load()) + " zip entries refused");
    if (run.Cancelled()) PrintLine(prefix + "cancelled");
  }
  // Without a terminal, a run that ended with code 0 has printed nothing here.
  if (!interactive_) return;
  PrintLine(p.Name + ": " +
            (run.OneLineSummary.empty() ? run.UpdateSummary() : run.OneLineSummary));
  if (p.LogFile && !p.LogFile->CurrentLogPath.empty() && p.LogFile->Enabled)
    PrintLine("log: " + p.LogFile->CurrentLogPath);
}

}  // namespace tw
