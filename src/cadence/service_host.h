#pragma once
// Hosting the process-wide scheduler in a program's foreground: the service
// program does nothing else, and the desktop program does it when asked to
// stand in for the service.
namespace tw {

// Starts the scheduler and keeps it until SIGTERM or SIGINT, then stops it
// in order (log-off and shut-down profiles first, no runner left behind);
// SIGHUP reads every profile again, and a window asking the scheduler to
// stop (GUIExit) counts as SIGTERM. Call it before the process starts any
// thread. Returns the exit code: 0 after an orderly stop, 1 when the
// scheduler could not start (the reason is on standard error, after
// program).
int HostSchedulerUntilStopped(const char* program);

}  // namespace tw
