#include "cadence/service_host.h"

#include <cstdio>

#include "cadence/cadence.h"
#include "platform/stop_signals.h"

namespace tw {

int HostSchedulerUntilStopped(const char* program) {
  // Before the scheduler's threads exist, so that they inherit the blocked
  // signals and only the wait below ever sees them.
  TStopSignals signals;
  SetSchedulerServiceStopHandler([] { TStopSignals::RequestStop(); });
  StartSchedulerService();
  TCadence* scheduler = SchedulerService();
  if (!scheduler) {
    std::fprintf(stderr, "%s: the scheduler cannot start: %s\n", program,
                 SchedulerServiceError().c_str());
    return 1;
  }
  while (signals.Wait() == TStopSignals::TKind::Reload) scheduler->ReloadAll();
  StopSchedulerService();
  return 0;
}

}  // namespace tw
