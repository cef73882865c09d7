/*
 * Takes the profile names from the parsed command line one by one, starts a runner process for
 * each and blocks until it has ended before looking at the next. A profile that already runs is
 * passed over, while an unknown name ends the loop. What happens to each profile is told on
 * standard error, and the power-off, when asked for, comes after the loop.
 */
#include "apps/tidewell/command_line_mode.h"

#include <cstdio>

#include "core/config.h"
#include "core/debug.h"
#include "core/profile.h"
#include "core/res.h"
#include "engine/profile_run.h"
#include "engine/runner_launch.h"
#include "platform/process.h"

namespace tw {

void TCommandLineMode::Tell(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

int TCommandLineMode::Run(TCommandLineInfo& info) {
  TConfig* config = TConfig::GetInstance();
  TProfiles* profiles = config->Profiles();
  // The whole list replaces the names given on the command line, so a profile that was also named
  // is not run twice.
  if (info.AllProfile) {
    info.ClearProfiles();
    for (size_t i = 0; i < profiles->Count(); ++i) info.AddProfile((*profiles)[i]->Name);
  }
  const std::string title = "Tidewell " + ResText("CmdLine");
  int exit_code = 0;
  std::string name;
  while (info.NextProfile(name)) {
    TProfile* profile = profiles->Find(name);
    if (!profile) {
      Tell(title + ": " + ResText("ProfileNotExists") + " " + name);
      exit_code = kExitUnknownProfile;
      break;
    }
    // The probe lives in this block only, so it is gone before a runner for the same profile
    // starts.
    bool running = false;
    {
      TProfileRun probe(*profile);
      running = probe.IsRunning();
    }
    // A skipped profile leaves exit_code as it was: after a run that ended with 2, a skip still
    // leaves 2.
    if (running) {
      Tell(title + ": " + ResFormat("CmdLineSkipped", {profile->Name}));
      continue;
    }
    if (config->ShowCommandLineHint)
      Tell(title + ": " + ResText("Alreadrunning") + ": " + profile->Name);
    TProcess runner;
    std::string error;
    if (!StartRunner(*profile, rtCommandLine, runner, &error)) {
      std::string text = ResFormat("RunnerNotStarted", {RunnerProgramPath(), error});
      // A broken installation may lack the language files too.
      if (text.empty()) text = "cannot start the runner " + RunnerProgramPath() + ": " + error;
      Tell(title + ": " + text);
      exit_code = kExitRunnerNotStarted;
      continue;
    }
    if (runner.Wait(-1) != TWaitResult::Exited) {
      Tell(title + ": " + ResText("CompleteError") + ": " + profile->Name);
      exit_code = kExitRunnerNotStarted;
      continue;
    }
    exit_code = runner.ExitCode();
    if (exit_code == 0) {
      Tell(title + ": " + ResText("CompleteSucc") + ": " + profile->Name);
    } else {
      Tell(title + ": " + ResText("CompleteError") + ": " + profile->Name + " (" +
           std::to_string(exit_code) + ")");
      if (config->ShowCommandLineHint) Tell("\"" + profile->Name + "\" " + ResText("CheckLog"));
    }
  }
  // Also reached after an unknown name. A power-off that fails is told but does not change the
  // exit code.
  if (info.Shutdown) {
    std::string message;
    if (!PowerOff(&message)) Tell(title + ": " + ResFormat("ShutdownFailed", {message}));
  }
  return exit_code;
}

}  // namespace tw
