/*
 * Builds the runner's command line, starts it as a separate process and asks a running one to
 * stop. The two sides share no memory: settings go over as arguments, and the stop request goes
 * through a file.
 */
#include "engine/runner_launch.h"

#include <cstring>

#include "core/config.h"
#include "core/debug.h"
#include "platform/paths.h"

namespace tw {

std::string RunnerProgramPath() {
  return ProgramFolder() + "runnel";
}

std::vector<std::string> RunnerCommandLine(const TProfile& profile, TRunningType type, bool debug) {
  // The run type travels as its enum number, so rtRun becomes "/type=1"; renumbering TRunningType
  // changes what the runner is told.
  return {RunnerProgramPath(), "/id=" + profile.ID, "/type=" + std::to_string(type),
          std::string("/debug=") + (debug ? "1" : "0"), "/ent=0"};
}

bool StartRunner(const TProfile& profile, TRunningType type, TProcess& process,
                 std::string* error) {
  const std::string activity = TConfig::GetInstance()->LogFolder() + profile.ID + ".activity";
  // A file that cannot be removed is only logged, and the start goes ahead.
  if (FileExists(activity) && !DeleteFile(activity))
    DebugLog("StartRunner: cannot remove " + activity);
  const int err =
      process.Start(RunnerCommandLine(profile, type, TDebug::GetInstance()->DebugMode()));
  // The code from Start is read as an errno value.
  if (err != 0) {
    if (error) *error = std::strerror(err);
    DebugLog("StartRunner: " + RunnerProgramPath() + ": " + std::strerror(err));
    return false;
  }
  return true;
}

bool RequestStop(TProfile& profile) {
  TProfileRun run(profile);
  if (!run.IsRunning()) return false;
  run.SetStopFlagFile();
  return true;
}

}  // namespace tw
