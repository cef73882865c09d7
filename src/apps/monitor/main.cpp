// tidewell-monitor: serves the window's channel and prints every update
// that runners and the scheduler send, one line each, until interrupted.
// Handy on a server without a display, and for watching runs from a
// script.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/str_utils.h"
#include "engine/gui_response.h"
#include "engine/profile_run.h"
#include "platform/datetime.h"
#include "platform/locale_text.h"

using namespace tw;

namespace {

// Set by the signal handler and read by the wait loop in main. A volatile sig_atomic_t is a type
// the language allows a handler to write.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

std::string Quoted(const std::string& s) {
  return "\"" + ReplaceAll(ReplaceAll(s, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

// Starts with the local time and the type name, then adds the fields that carry meaning for that
// type as name=value pairs. A type without a case of its own prints just the time and its name.
std::string Line(const TGUIUpdater& u) {
  std::string s = DateTimeToStr(UTCToLocal(u.TimeStamp)) + " " + GUIUpdateTypeName(u.UpdateType);
  switch (u.UpdateType) {
    case utProfileStateChanged:
      s += " id=" + u.TaskID +
           " state=" + ProfileStateName(static_cast<TProfileState>(u.TaskStatus)) +
           " runningType=" + std::to_string(u.RunningType);
      break;
    case utUpdateScheduleInfo:
      s += " taskid=" + Quoted(u.TaskID) + " rtenabled=" + (u.RealtimeEnabled ? "1" : "0") +
           " nextsync=" + Quoted(u.NextSyncStr) + " account=" + Quoted(u.Account);
      break;
    case utRealtimeDetected:
      s += " total=" + std::to_string(u.Total) + " processed=" + std::to_string(u.Processed);
      break;
    case utRealtimeCompletes:
    case utRealtimeStarts:
    case utRealtimeProgress:
      s += " task=" + Quoted(u.RealtimeTaskName) + " index=" + std::to_string(u.Index) +
           " event=" + Quoted(u.EventDesc) + " action=" + Quoted(u.ActionDesc) +
           " file=" + Quoted(u.SourceFile);
      // The error field appears only when there is an error text, so a script can look for its
      // presence.
      if (!u.ErrorMsg.empty()) s += " error=" + Quoted(u.ErrorMsg);
      break;
    case utRefreshProgressStr:
      s +=
          " id=" + u.TaskID + " percent=" + std::to_string(u.Percent) + " " + Quoted(u.ProgressStr);
      break;
    default:
      break;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  InitProcessLocale();
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::puts("usage: tidewell-monitor [--socket PATH]\nPrints one line per update a run sends.");
      return 0;
    }
    // A --socket without a path after it falls through to the unknown-argument branch and exits
    // with 2.
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      std::fprintf(stderr, "tidewell-monitor: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Held back until the wait below, so a signal can neither slip in between
  // the test and the wait nor land on a channel thread.
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // New threads inherit the signal mask of the thread that creates them, so this has to stay ahead
  // of Start. The mask from before the block is kept in "waiting" for sigsuspend, which needs one
  // that lets the two signals through.
  pthread_sigmask(SIG_BLOCK, &blocked, &waiting);

  // Shared by both callbacks so that output from different threads does not mix within a line. It
  // is declared before the server and therefore outlives it.
  std::mutex out_lock;
  TGUIResponseServer server;
  server.OnUpdate = [&](TGUIUpdater* u) {
    {
      std::lock_guard<std::mutex> guard(out_lock);
      std::printf("%s\n", Line(*u).c_str());
      // Output to a pipe or file is buffered in blocks, so without the flush a script reading
      // along would see updates late.
      std::fflush(stdout);
    }
    // The update leaves the pending list only after it has been printed, and with the output lock
    // already released. Treat u as gone after this call.
    server.Pending().Remove(u);
  };
  server.OnLog = [&](const std::string& text) {
    std::lock_guard<std::mutex> guard(out_lock);
    std::fprintf(stderr, "tidewell-monitor: %s\n", text.c_str());
  };
  // Both callbacks are in place before this call, so the first update already finds its handler.
  if (!server.Start(path)) {
    std::fprintf(stderr, "tidewell-monitor: %s\n", server.LastError().c_str());
    return 1;
  }
  // This goes to stderr, which leaves stdout with nothing but update lines.
  std::fprintf(stderr, "tidewell-monitor: listening on %s\n", server.Transport().Path().c_str());
  while (!g_stop) sigsuspend(&waiting);
  // sigsuspend returns after the handler has run and puts the blocking mask back, so a second
  // interrupt is held and does not cut the shutdown short.
  server.Stop();
  return 0;
}
