#pragma once
// What the service manager does for its user, apart from how it is shown:
// the state text and which actions may be chosen, and the install,
// uninstall, start and stop actions with their warnings and questions. The
// command line and the window both drive this class and answer its
// questions through TServiceManagerUi.
#include <string>

#include "platform/service_control.h"

namespace tw {

inline constexpr const char* kServiceDescription = "Enables real time sync and scheduled sync";
inline constexpr const char* kServiceProgramName = "tidewell-service";
inline constexpr const char* kDesktopProgramName = "tidewell";

// Exit codes of our own; every other non-zero code is an operation's error
// code (see TServiceControl).
inline constexpr int kExitDesktopRunning = 16;  // EBUSY
inline constexpr int kExitNotConfirmed = 125;   // ECANCELED

class TServiceManagerUi {
 public:
  virtual ~TServiceManagerUi() = default;
  virtual void Warn(const std::string& text) = 0;
  // Notes that need no answer (what to do next, what was done besides).
  virtual void Inform(const std::string& text) = 0;
  // A Yes/No question; true for Yes.
  virtual bool Confirm(const std::string& question) = 0;
  // An action that may take a while has begun ("Please wait...").
  virtual void Busy(const std::string& text) = 0;
};

// The state as the window shows it.
struct TServiceView {
  bool installed = false;
  bool running = false;
  // "\"TidewellService\" is running" and the like.
  std::string label;
  // Shown in green; otherwise in maroon.
  bool label_good = false;
  bool can_install = false;
  bool can_uninstall = false;
  bool can_start = false;
  bool can_stop = false;
  // Set when the state could not be asked; label then shows what is known.
  int error = 0;
  std::string error_message;
};

TServiceView ServiceViewOf(const std::string& service_name, bool installed, bool running);

class TServiceManager {
 public:
  // program_folder holds the service program and the desktop program
  // (trailing "/").
  TServiceManager(TServiceControl& control, TServiceManagerUi& ui, std::string program_folder);

  TServiceView Refresh();

  // Each returns the process exit code the action leaves: 0, one of ours
  // above, or the failed operation's error code.
  int Install();
  // Install without questions, then wait until the service runs, at most
  // three seconds (for setup programs).
  int InstallUnattended();
  // Remove the service. The question before stopping a running service
  // counts as answered Yes when assume_yes.
  int Uninstall(bool assume_yes);
  int Start();
  int Stop();

 private:
  TServiceDefinition Definition() const;
  bool DesktopRunning() const;
  // The desktop decides at its start whether it hosts the scheduler, so it
  // is closed before the service goes and started again afterwards.
  void CloseDesktop();
  void StartDesktop();

  TServiceControl& control_;
  TServiceManagerUi& ui_;
  std::string program_folder_;
};

}  // namespace tw
