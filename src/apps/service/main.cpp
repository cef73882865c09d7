// tidewell-service: the background service. It hosts the scheduler and
// nothing else: due profiles start as headless runners, and the window and
// the profile tool reach it over the local socket "TidewellScheduleService".
// Run it as the systemd user unit "TidewellService.service" (see
// tidewell-service-manager) or by hand; SIGTERM or SIGINT stops it after
// the log-off and shut-down profiles ran, with no runner left behind, and
// SIGHUP reads every profile again. Its log is "TidewellScheduler.log" in
// the log folder of the configuration folder.
//
// Exit codes: 0 stopped in order; 1 the scheduler could not start (another
// one runs for this user); 2 bad arguments.
#include <cstdio>
#include <cstring>

#include "cadence/service_host.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/res.h"
#include "core/version.h"
#include "platform/locale_text.h"

using namespace tw;

int main(int argc, char** argv) {
  InitProcessLocale();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::puts(
          "usage: tidewell-service\n"
          "Runs the scheduler until SIGTERM or SIGINT; SIGHUP reads the profiles again.");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tidewell-service %s\n", kProgramVersion);
      return 0;
    }
    std::fprintf(stderr, "tidewell-service: unknown argument %s\n", argv[i]);
    return 2;
  }
  TConfig::GetInstance()->Load();
  const int exit_code = HostSchedulerUntilStopped("tidewell-service");
  TDebug::DeleteInstance();
  TRes::DeleteInstance();
  TConfig::DeleteInstance();
  return exit_code;
}
