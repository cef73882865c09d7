#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tw {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

TStopSignals::TStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignals::~TStopSignals() {
  // Signals that arrive after the wait ended stay pending and blocked:
  // unblocking them here would end the process in the middle of its
  // orderly stop.
}

TStopSignals::TKind TStopSignals::Wait() {
  sigset_t set = StopSet();
  int sig = 0;
  // sigwait fails only for a set it cannot wait on, which this one is not;
  // ending is the safe reading of a failure.
  if (sigwait(&set, &sig) != 0) return TKind::Stop;
  return sig == SIGHUP ? TKind::Reload : TKind::Stop;
}

void TStopSignals::RequestStop() {
  kill(getpid(), SIGTERM);
}

}  // namespace tw
