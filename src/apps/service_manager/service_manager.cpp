#include "apps/service_manager/service_manager.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/sys_error.h"

namespace tw {

namespace {

constexpr int kRunningPollMs = 100;
constexpr int kRunningWaitMs = 3000;
// A desktop that saves its state on closing gets this long before the
// removal goes on without it.
constexpr int kDesktopCloseWaitMs = 10000;

constexpr const char* kBusyText = "Please wait...";

}  // namespace

TServiceView ServiceViewOf(const std::string& service_name, bool installed, bool running) {
  TServiceView view;
  view.installed = installed;
  view.running = installed && running;
  const std::string quoted = "\"" + service_name + "\"";
  if (!installed)
    view.label = quoted + " is not installed!";
  else if (view.running)
    view.label = quoted + " is running";
  else
    view.label = quoted + " is stopped";
  view.label_good = view.running;
  view.can_install = !installed;
  view.can_uninstall = installed;
  view.can_start = installed && !view.running;
  view.can_stop = view.running;
  return view;
}

TServiceManager::TServiceManager(TServiceControl& control, TServiceManagerUi& ui,
                                 std::string program_folder)
    : control_(control), ui_(ui), program_folder_(std::move(program_folder)) {}

TServiceDefinition TServiceManager::Definition() const {
  TServiceDefinition def{kServiceDescription, program_folder_ + kServiceProgramName, {}};
  // The service is started by the user's service manager, not from this
  // shell: a configuration folder chosen here must reach it, or it would
  // schedule the profiles of another folder than the desktop shows.
  const char* config = std::getenv("TIDEWELL_CONFIG_DIR");
  if (config && *config) def.environment.push_back(std::string("TIDEWELL_CONFIG_DIR=") + config);
  return def;
}

bool TServiceManager::DesktopRunning() const {
  return TSingleInstance::OtherInstanceRunning();
}

TServiceView TServiceManager::Refresh() {
  const bool installed = control_.IsInstalled();
  bool running = false;
  int error = 0;
  if (installed) error = control_.QueryRunning(running);
  TServiceView view = ServiceViewOf(control_.Name(), installed, running);
  view.error = error;
  if (error != 0) view.error_message = control_.LastMessage();
  return view;
}

int TServiceManager::Install() {
  if (control_.IsInstalled()) return 0;
  // Without the service the desktop hosts the scheduler itself; a second
  // scheduler would start every profile twice.
  if (DesktopRunning()) {
    ui_.Warn("Tidewell is running. Please close it before you can install the service.");
    return kExitDesktopRunning;
  }
  const int rc = control_.Install(Definition());
  if (rc != 0) {
    ui_.Warn("Failed to install the service: " + control_.LastMessage());
    return rc;
  }
  if (!UserLingers())
    ui_.Inform(
        "The service runs while you are logged on. To keep it running after you log off "
        "and to start it at boot, run: loginctl enable-linger $USER");
  return Start();
}

int TServiceManager::InstallUnattended() {
  const int rc = Install();
  // The setup program that asked only needs the result; a service that is
  // slow to come up is not a failure of the installation.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunningWaitMs);
  while (control_.IsInstalled() && !control_.IsRunning() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(kRunningPollMs));
  return rc;
}

int TServiceManager::Uninstall(bool assume_yes) {
  const bool desktop_was_running = DesktopRunning();
  if (control_.IsRunning()) {
    if (!assume_yes && !ui_.Confirm("Service is running. Are you sure to uninstall it?"))
      return kExitNotConfirmed;
    if (desktop_was_running) CloseDesktop();
    Stop();
  } else if (desktop_was_running) {
    CloseDesktop();
  }
  ui_.Busy(kBusyText);
  const int rc = control_.Remove();
  if (rc != 0) ui_.Warn("Failed to remove service: " + control_.LastMessage());
  if (desktop_was_running) StartDesktop();
  return rc;
}

int TServiceManager::Start() {
  ui_.Busy(kBusyText);
  const int rc = control_.Start();
  if (rc != 0) ui_.Warn("Failed to start service: " + control_.LastMessage());
  return rc;
}

int TServiceManager::Stop() {
  ui_.Busy(kBusyText);
  const int rc = control_.Stop();
  if (rc != 0) ui_.Warn("Failed to stop service: " + control_.LastMessage());
  return rc;
}

void TServiceManager::CloseDesktop() {
  const TProcessId pid = TSingleInstance::HolderProcess();
  // Closing the window is a request to end, as the session's log-out sends.
  // It goes only to the desktop program: the lock table names a process id,
  // and nothing else may be ended by mistake.
  if (pid <= 0 || ProcessExecutableName(pid) != kDesktopProgramName ||
      TerminateProcessId(pid) != 0) {
    ui_.Warn("Tidewell could not be asked to close; restart it after the service is removed.");
    return;
  }
  ui_.Inform("Closing Tidewell; it starts again once the service is removed.");
  if (!WaitProcessIdEnd(pid, kDesktopCloseWaitMs))
    ui_.Warn("Tidewell did not close; restart it after the service is removed.");
}

void TServiceManager::StartDesktop() {
  TSpawnOptions options;
  options.hide = true;
  const std::string program = program_folder_ + kDesktopProgramName;
  const int rc = StartDetached({program}, options);
  if (rc != 0) ui_.Warn("Cannot start " + program + " again: " + SysErrorMessage(rc));
}

}  // namespace tw
