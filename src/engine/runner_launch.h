#pragma once
// Starting a profile's runner: the program "runnel" beside our own
// executable, as the current user, with the profile's identifier and the
// kind of run on its command line.
#include <string>
#include <vector>

#include "core/profile.h"
#include "engine/profile_run.h"
#include "platform/process.h"

namespace tw {

std::string RunnerProgramPath();
// The runner's argument vector: the program, "/id=", "/type=", "/debug="
// and "/ent=0".
std::vector<std::string> RunnerCommandLine(const TProfile& profile, TRunningType type, bool debug);
// Headless start: the profile's activity file is removed first so that the
// new run's record is the only one. True when the process runs in process;
// else error says why.
bool StartRunner(const TProfile& profile, TRunningType type, TProcess& process,
                 std::string* error = nullptr);
// Asks the runner of a running profile to stop by writing its stop request
// file. A profile that is not running is left alone (no stale request that
// would cancel its next run at once); false then.
bool RequestStop(TProfile& profile);

}  // namespace tw
