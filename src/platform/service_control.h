#pragma once
// The background service as a systemd user unit: whether it is installed
// and running, and installing, removing, starting and stopping it through
// `systemctl --user` (the program from SystemctlPath(), so tests can stand
// in for it).
//
// Every operation returns 0 or an error code and leaves the reason in
// LastMessage(). The code is systemctl's own exit status when systemctl
// refused (its message is then what it printed), kCannotRunSystemctl when
// systemctl could not be started, and otherwise an errno value: a unit
// file that could not be written or removed, ETIMEDOUT for a service that
// did not stop in time, ENOENT for removing a service that is not there.
#include <string>
#include <vector>

namespace tw {

// What the unit file says about the service.
struct TServiceDefinition {
  std::string description;
  // Absolute path of the service program.
  std::string program;
  // Variables the service is started with, as "NAME=value".
  std::vector<std::string> environment;
};

class TServiceControl {
 public:
  // The shell's code for "command not found", which no systemctl verb
  // returns.
  static constexpr int kCannotRunSystemctl = 127;
  static constexpr int kStopTimeoutMs = 30000;

  explicit TServiceControl(std::string name = "TidewellService");

  const std::string& Name() const { return name_; }
  std::string UnitName() const { return name_ + ".service"; }
  // $XDG_CONFIG_HOME/systemd/user/, else ~/.config/systemd/user/: where
  // systemd looks for a user's own units. Trailing "/".
  static std::string UserUnitFolder();
  std::string UnitFilePath() const { return UserUnitFolder() + UnitName(); }
  // The unit file's text. Empty when systemd could not run the program
  // from that path (not absolute, or holding quotes, backslashes or control
  // characters) or a variable holds a control character.
  static std::string UnitText(const TServiceDefinition& def);

  // The unit file exists in the user's unit folder. No systemctl call, so
  // it is cheap enough to ask on every refresh and works without a bus.
  bool IsInstalled() const;
  // 0 with running set (the unit is active or reloading), else the error of
  // asking the user's service manager.
  int QueryRunning(bool& running);
  // False also when it cannot be told.
  bool IsRunning();

  // Writes the unit file, reloads the user's service manager and enables
  // the unit for the user's session. A failure after the file was written
  // removes it again, so "installed" never stands for a unit systemd does
  // not know.
  int Install(const TServiceDefinition& def);
  // Disables the unit, deletes its file and reloads the service manager.
  // A running service is not stopped here.
  int Remove();
  int Start();
  // Asks the service to stop, then waits until it no longer runs, at most
  // timeout_ms from the call. ETIMEDOUT when it is still stopping then (it
  // goes on stopping by itself).
  int Stop(int timeout_ms = kStopTimeoutMs);

  const std::string& LastMessage() const { return message_; }

 private:
  // Runs "systemctl --user" + args; 0 or the error, with the message set.
  int Systemctl(const std::vector<std::string>& args, std::string* output = nullptr);
  // The unit's active state word ("active", "inactive", "deactivating" …),
  // or the error of asking.
  int QueryState(std::string& state);
  int Fail(int code, std::string message);

  std::string name_;
  std::string message_;
};

// Whether the user's services keep running while the user is not logged on
// ("loginctl enable-linger"): logind keeps a file per lingering user.
bool UserLingers(const std::string& linger_folder = "/var/lib/systemd/linger/");

}  // namespace tw
