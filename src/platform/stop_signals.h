#pragma once
// The signals that ask a background program to end (SIGTERM from the
// service manager, SIGINT from a terminal) or to read its settings again
// (SIGHUP), taken as plain events: they are blocked for the whole process
// and one thread waits for them, so no handler runs in the middle of other
// work.
namespace tw {

class TStopSignals {
 public:
  // Blocks the signals in the calling thread; threads created afterwards
  // inherit that. Create it in main before any thread starts.
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  enum class TKind { Stop, Reload };
  // Sleeps until one of the signals arrives.
  TKind Wait();
  // Hands the waiting thread a stop, as SIGTERM from outside would; safe
  // from any thread.
  static void RequestStop();
};

}  // namespace tw
