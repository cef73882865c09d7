#pragma once
// Why the background service is being ended: the user logging off or the
// machine going down. The service runs as a unit of the user's service
// manager, which sends SIGTERM in both cases; only the system manager's
// state tells them apart ("stopping" while the machine shuts down).

namespace tw {

enum class TSessionEnd { Logoff, Shutdown };

// Asks `systemctl is-system-running` (the program from SystemctlPath(),
// platform/process.h) and waits for it up to a few seconds. Logoff unless the
// system answers that it is stopping, also when systemctl cannot be run:
// then nothing says the machine is going down. Runs a program, so call it
// from the service's loop after SIGTERM was noticed, not from the signal
// handler.
TSessionEnd ClassifySessionEnd();

}  // namespace tw
