// tidewell: the desktop program. With /PROFILE:<name> (repeatable) or
// /ALLPROFILE it runs those profiles one after another in headless runners
// and exits with the last runner's exit code; that mode needs no display
// and may run beside an open window. Otherwise it is the single
// interactive instance: a second start asks the first one to show itself.
// With --scheduler it stands in for the background service: it hosts the
// scheduler in the foreground until SIGTERM or SIGINT (exit 0), or exits 1
// at once when another scheduler of this user runs.
//
// Exit codes: a runner's code (0 success, 1 items failed, 2 run error, 3
// cancelled, 4 already running); 5 an unknown profile name; 6 a runner
// could not be started; 7 no window in this build.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/tidewell/command_line_mode.h"
#include "cadence/service_host.h"
#include "core/account.h"
#include "core/command_line_info.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/res.h"
#include "core/version.h"
#include "platform/locale_text.h"
#include "platform/single_instance.h"

using namespace tw;

namespace {

constexpr int kExitNoWindow = 7;

void Usage() {
  std::fputs(
      "usage: tidewell [options]\n"
      "  /PROFILE:<name>    run the profile (name or identifier); may repeat, runs in order\n"
      "  /ALLPROFILE        run every profile, in list order\n"
      "  /SHUTDOWN          power the computer off after the runs\n"
      "  /NOLOG, /MARKASUNCHANGED, /DEBUG   accepted for compatibility\n"
      "  --scheduler        run the scheduler in the foreground until SIGTERM or SIGINT\n"
      "                     (in place of the background service)\n"
      "  --help, --version\n"
      "Without options the desktop window starts, or the open one is shown.\n",
      stdout);
}

void FreeSingletons() {
  TDebug::DeleteInstance();
  TRes::DeleteInstance();
  TAccount::DeleteInstance();
  TConfig::DeleteInstance();
}

}  // namespace

int main(int argc, char** argv) {
  InitProcessLocale();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tidewell %s\n", kProgramVersion);
      return 0;
    }
  }
  bool scheduler = false;
  TCommandLineInfo info;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scheduler") == 0)
      scheduler = true;
    else
      info.Add(argv[i]);
  }
  TConfig::GetInstance()->Load();

  int exit_code = 0;
  if (scheduler) {
    exit_code = HostSchedulerUntilStopped("tidewell");
  } else if (info.Enabled) {
    exit_code = TCommandLineMode().Run(info);
  } else {
    TSingleInstance instance;
    if (!instance.Acquire(nullptr) && !instance.OtherInstance()) {
      std::fprintf(stderr, "tidewell: %s\n", instance.LastError().c_str());
      exit_code = kExitNoWindow;
    } else if (!instance.Held()) {
      std::string error;
      if (TSingleInstance::SendRequest("ONE_TIDEWELL", "show", &error)) {
        exit_code = 0;
      } else {
        std::fprintf(stderr, "tidewell: another instance runs but does not answer: %s\n",
                     error.c_str());
        exit_code = kExitNoWindow;
      }
    } else {
      std::fprintf(stderr, "tidewell: %s\n", ResText("NoWindowBuild").c_str());
      exit_code = kExitNoWindow;
    }
  }
  FreeSingletons();
  return exit_code;
}
