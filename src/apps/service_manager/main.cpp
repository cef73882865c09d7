// tidewell-service-manager: installs, removes, starts and stops the
// background service (the systemd user unit that runs tidewell-service)
// and shows its state. "/install" as the first argument installs and
// starts it without questions, for setup programs.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "apps/service_manager/service_manager.h"
#include "core/version.h"
#include "platform/paths.h"

using namespace tw;

namespace {

// Kept apart from the small codes that systemctl itself returns, which are passed through.
constexpr int kExitUsage = 64;

// Help that was asked for goes to stdout; after a bad argument the same text goes to stderr,
// leaving stdout empty for scripts.
void Usage(std::FILE* out) {
  std::fputs(
      "usage: tidewell-service-manager [action]\n"
      "Manages TidewellService, the systemd user unit (systemctl --user) that runs\n"
      "tidewell-service and with it the schedules and real-time sync.\n"
      "  --install          install and start the service\n"
      "  --uninstall [--yes] stop and remove it; a running service is removed only\n"
      "                     when you confirm, or with --yes. A running Tidewell is\n"
      "                     closed first and started again afterwards, so that it\n"
      "                     runs the schedules itself\n"
      "  --start, --stop    start or stop it (a stop waits at most 30 seconds)\n"
      "  --status           show whether it is installed and running\n"
      "  /install           install and start without questions, wait up to 3\n"
      "                     seconds for it to run (for setup programs)\n"
      "  --help, --version\n"
      "Without an action the state is shown; the window is not in this build.\n"
      "To keep the service running while you are logged off:\n"
      "  loginctl enable-linger $USER\n"
      "Exit codes:\n"
      "  0    success\n"
      "  16   Tidewell is running; close it before installing the service\n"
      "  64   unknown arguments\n"
      "  125  the removal of the running service was not confirmed\n"
      "  127  systemctl could not be run\n"
      "  1-5 and other small codes: systemctl's own exit status; the message shown\n"
      "       is what systemctl printed\n"
      "  otherwise the system error number of a failed file operation (13 no\n"
      "       permission, 28 disk full, ...); 110: the service did not stop in time\n",
      out);
}

// Warnings and questions go to stderr and plain information to stdout, so a question is still seen
// when stdout is redirected.
class TConsoleUi : public TServiceManagerUi {
 public:
  void Warn(const std::string& text) override { std::cerr << text << "\n"; }
  void Inform(const std::string& text) override { std::cout << text << "\n"; }
  bool Confirm(const std::string& question) override {
    // With no terminal on standard input nobody can answer, so the answer is No. Uninstall asks
    // before it closes the desktop or stops the service, so a No leaves both as they were.
    if (!isatty(STDIN_FILENO)) {
      std::cerr << question << "\nRun again with --yes to answer Yes.\n";
      return false;
    }
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // Only the first character counts: "yes" and "Y" agree, while " y" does not. An empty line or
    // the end of input leaves the string empty and means No.
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
  }
  // A terminal shows the command as busy already.
  void Busy(const std::string&) override {}
};

// Returns the error of the state query, not the state: a service that is stopped or not installed
// still gives 0.
int ShowState(TServiceManager& manager) {
  TServiceView view = manager.Refresh();
  std::cout << view.label << "\n";
  if (view.error != 0) std::cerr << view.error_message << "\n";
  return view.error;
}

}  // namespace

int main(int argc, char** argv) {
  std::string action;
  bool yes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help and version act as soon as the loop reaches them, so "--install --help" installs
    // nothing.
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tidewell-service-manager %s\n", kProgramVersion);
      return 0;
    }
    // Accepted before or after the action and with any of them, but only Uninstall receives it.
    if (arg == "--yes" || arg == "-y") {
      yes = true;
      continue;
    }
    // "/install" counts only as the first argument, so "--yes /install" is refused. A second
    // action is refused too, even the same one again. Nothing touches the service until every
    // argument has been accepted.
    const bool known = arg == "--install" || arg == "--uninstall" || arg == "--start" ||
                       arg == "--stop" || arg == "--status" || (arg == "/install" && i == 1);
    if (!known || !action.empty()) {
      std::fprintf(stderr, "tidewell-service-manager: unexpected argument \"%s\"\n\n", arg.c_str());
      Usage(stderr);
      return kExitUsage;
    }
    action = arg;
  }

  // The manager keeps references to control and ui, so both are declared before it and outlive it.
  TServiceControl control;
  TConsoleUi ui;
  TServiceManager manager(control, ui, ProgramFolder());
  // Stays 0 for "--status" and for no action, where the last line returns the query's result
  // instead.
  int rc = 0;
  if (action == "/install")
    rc = manager.InstallUnattended();
  else if (action == "--install")
    rc = manager.Install();
  else if (action == "--uninstall")
    rc = manager.Uninstall(yes);
  else if (action == "--start")
    rc = manager.Start();
  else if (action == "--stop")
    rc = manager.Stop();

  // The state is shown after a failed action as well, so the user sees what it left behind.
  const int state_rc = ShowState(manager);
  if (action.empty()) std::cout << "The window is not in this build; see --help.\n";
  // After an action its own code wins: if Start gave 5 and the query succeeded, the tool exits
  // with 5. If the action succeeded but the query failed, the exit code is 0 and the query's
  // message is on stderr.
  return action.empty() || action == "--status" ? state_rc : rc;
}
