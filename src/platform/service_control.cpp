#include "platform/service_control.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sys_error.h"

namespace tw {

namespace {

// systemctl answers at once unless the user's service manager hangs; a
// start waits for the program to be forked, never for its work.
constexpr int kSystemctlTimeoutMs = 90000;
constexpr int kStopPollMs = 100;

std::string TrimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool HasControlCharacter(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Quotes keep blanks inside a value and "%" would start a specifier; "$"
// variables are expanded in neither the program's path nor a variable.
// Quotes and backslashes never reach here in a path (systemd refuses
// them), but may in a variable's value.
std::string QuotedValue(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '%') out += c;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// systemd refuses to run a program whose path holds quotes, backslashes or
// control characters, however they are escaped.
bool SystemdAcceptsPath(const std::string& path) {
  return !path.empty() && path[0] == '/' && !HasControlCharacter(path) &&
         path.find_first_of("\"'\\") == std::string::npos;
}

// States in which the unit's process exists or is about to.
bool StateRuns(const std::string& state) {
  return state == "active" || state == "reloading" || state == "activating" ||
         state == "deactivating" || state == "refreshing";
}

bool IsStateWord(const std::string& state) {
  return StateRuns(state) || state == "inactive" || state == "failed" || state == "unknown" ||
         state == "maintenance";
}

}  // namespace

TServiceControl::TServiceControl(std::string name) : name_(std::move(name)) {}

std::string TServiceControl::UserUnitFolder() {
  return UserConfigHome() + "systemd/user/";
}

std::string TServiceControl::UnitText(const TServiceDefinition& def) {
  if (!SystemdAcceptsPath(def.program)) return {};
  for (const std::string& var : def.environment)
    if (HasControlCharacter(var) || var.find('=') == std::string::npos) return {};
  std::string text;
  text += "[Unit]\n";
  std::string description;
  for (char c : def.description) description += c == '%' ? "%%" : std::string(1, c);
  text += "Description=" + description + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  for (const std::string& var : def.environment) text += "Environment=" + QuotedValue(var) + "\n";
  text += "ExecStart=" + QuotedValue(def.program) + "\n";
  text += "Restart=on-failure\n";
  // A stop or the end of the session is the service's cue to run the
  // profiles meant for log-off and shut-down and to wait for its runners:
  // the stop signal goes to the service alone, so no runner is cut short
  // while it finishes, and it is given minutes rather than systemd's
  // default seconds. What is left once it has ended is killed.
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=5min\n";
  text += "\n[Install]\n";
  text += "WantedBy=default.target\n";
  return text;
}

int TServiceControl::Fail(int code, std::string message) {
  message_ = std::move(message);
  return code;
}

int TServiceControl::Systemctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv = {SystemctlPath(), "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  TSpawnOptions options;
  options.search_path = true;
  int status = -1;
  std::string text;
  const int rc = RunCaptured(argv, kSystemctlTimeoutMs, &status, &text, options);
  const std::string verb = args.empty() ? std::string() : args.front();
  if (output) *output = TrimLineEnds(text);
  if (rc == ETIMEDOUT)
    return Fail(rc, "systemctl " + verb + " did not answer within " +
                        std::to_string(kSystemctlTimeoutMs / 1000) + " seconds");
  if (rc != 0)
    return Fail(kCannotRunSystemctl, "Cannot run " + argv[0] + ": " + SysErrorMessage(rc));
  if (status == 0) {
    message_.clear();
    return 0;
  }
  text = TrimLineEnds(text);
  if (text.empty()) text = "systemctl " + verb + " ended with code " + std::to_string(status);
  // A status that cannot be an exit code (a signal) still has to read as
  // an error to a caller that checks for 0.
  return Fail(status > 0 ? status : EIO, text);
}

bool TServiceControl::IsInstalled() const {
  return FileExists(UnitFilePath());
}

int TServiceControl::QueryState(std::string& state) {
  std::string out;
  const int rc = Systemctl({"is-active", UnitName()}, &out);
  // is-active reports "inactive" with a non-zero status for a stopped or
  // unknown unit; only an answer that is no state word is a failure.
  if (IsStateWord(out)) {
    state = out;
    message_.clear();
    return 0;
  }
  if (rc == 0) return Fail(EPROTO, "Unexpected answer from systemctl is-active: " + out);
  return rc;
}

int TServiceControl::QueryRunning(bool& running) {
  running = false;
  std::string state;
  const int rc = QueryState(state);
  if (rc == 0) running = state == "active" || state == "reloading";
  return rc;
}

bool TServiceControl::IsRunning() {
  bool running = false;
  return QueryRunning(running) == 0 && running;
}

int TServiceControl::Install(const TServiceDefinition& def) {
  const std::string text = UnitText(def);
  if (text.empty())
    return Fail(EINVAL,
                "The service cannot be described in a unit file (program " + def.program + ")");
  const std::string folder = UserUnitFolder();
  if (!ForceDirectories(folder)) {
    const int err = errno;
    return Fail(err, "Cannot create " + folder + ": " + SysErrorMessage(err));
  }
  const std::string path = UnitFilePath();
  std::string err_text;
  if (!WriteFileAtomic(path, text, 0644, &err_text)) {
    const int err = errno ? errno : EIO;
    return Fail(err, err_text.empty() ? "Cannot write " + path : err_text);
  }
  int rc = Systemctl({"daemon-reload"});
  if (rc == 0) {
    rc = Systemctl({"enable", UnitName()});
    if (rc != 0) {
      const std::string reason = message_;
      DeleteFile(path);
      // Forget the unit again; its own failure adds nothing to the reason.
      Systemctl({"daemon-reload"});
      message_ = reason;
    }
  } else {
    DeleteFile(path);
  }
  return rc;
}

int TServiceControl::Remove() {
  const std::string path = UnitFilePath();
  if (!FileExists(path))
    return Fail(ENOENT, "\"" + name_ + "\" is not installed (no " + path + ")");
  int rc = Systemctl({"disable", UnitName()});
  if (rc != 0) return rc;
  if (!DeleteFile(path) && errno != ENOENT) {
    const int err = errno;
    return Fail(err, "Cannot delete " + path + ": " + SysErrorMessage(err));
  }
  return Systemctl({"daemon-reload"});
}

int TServiceControl::Start() {
  return Systemctl({"start", UnitName()});
}

int TServiceControl::Stop(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Without --no-block systemctl waits as long as the unit's stop timeout,
  // minutes; the wait here is bounded by the caller instead.
  int rc = Systemctl({"--no-block", "stop", UnitName()});
  if (rc != 0) return rc;
  for (;;) {
    std::string state;
    rc = QueryState(state);
    if (rc != 0) return rc;
    if (!StateRuns(state)) return 0;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  }
  return Fail(ETIMEDOUT, "The service is still stopping after " +
                             std::to_string(timeout_ms / 1000) +
                             " seconds; it goes on stopping by itself.");
}

bool UserLingers(const std::string& linger_folder) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_name)
    return false;
  return FileExists(IncludeTrailingPathDelimiter(linger_folder) + res->pw_name);
}

}  // namespace tw
