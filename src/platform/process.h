#pragma once
// Other programs: starting them as the current user, waiting for them,
// ending them, finding running ones by executable name, and powering the
// machine off.
//
// Programs are started from an argument vector, never through a shell, so
// no text from a profile can turn into extra commands. They inherit the
// caller's environment and nothing but standard input, output and error.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tw {

using TProcessId = int64_t;

struct TSpawnOptions {
  // Start-in folder; empty means the caller's current folder.
  std::string working_dir;
  // Standard input, output and error go to /dev/null: the program gets no
  // console of ours to write to.
  bool hide = false;
  // argv[0] without a "/" is looked up in $PATH; else it is taken as a path.
  bool search_path = false;
};

enum class TWaitResult { Exited, TimedOut, Failed };

// A started child process. Only this object reaps the child, so its id
// cannot be reused by an unrelated process while the object may still
// signal it. Wait may block in one thread while another calls Terminate or
// Kill. A child that is still running when the object goes away keeps
// running and is reaped in the background.
class TProcess {
 public:
  TProcess() = default;
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // 0 or an errno value (ENOENT for a missing program, EACCES for one that
  // may not be executed, EINVAL for an empty argv, EBUSY when this object
  // already holds a process).
  int Start(const std::vector<std::string>& argv, const TSpawnOptions& options = {});
  bool Started() const { return pid_ > 0; }
  TProcessId Pid() const { return pid_; }

  // timeout_ms < 0 waits as long as it takes.
  TWaitResult Wait(int timeout_ms);
  // True while started and not yet ended.
  bool Running();
  // After Exited: the exit status, or 128 + the signal number when a signal
  // ended it (the shell's convention); -1 when the status was lost because
  // somebody else reaped the child.
  int ExitCode() const { return exit_code_; }
  // The signal that ended it, else 0.
  int TermSignal() const { return term_signal_; }

  // SIGTERM, a request to end. 0 or an errno value; ESRCH once it ended.
  int Terminate();
  // SIGKILL, which cannot be refused.
  int Kill();
  // Gives the child up: it keeps running and is reaped in the background.
  void Detach();

 private:
  int Signal(int sig);
  bool Reap(bool block);

  std::mutex mutex_;
  TProcessId pid_ = 0;
  bool ended_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
};

// Starts a program the caller does not wait for (a file manager, a
// browser); it is reaped in the background. 0 or an errno value.
int StartDetached(const std::vector<std::string>& argv, const TSpawnOptions& options = {});

// Runs a program to its end and collects what it writes to standard output
// and error, interleaved as a terminal would show them (the first MiB);
// its input is /dev/null. 0 with the exit status (128 + signal when a
// signal ended it), else an errno value: the program could not start, or
// ETIMEDOUT when it did not end within timeout_ms (< 0: no limit) and was
// killed.
int RunCaptured(const std::vector<std::string>& argv, int timeout_ms, int* exit_code,
                std::string* output, const TSpawnOptions& options = {});

// Ids of the running processes whose executable's file name equals the
// file name of name, or that followed by ".exe"; case and blanks around
// name are ignored, so "notepad" finds "notepad.exe" too. Processes that
// have ended but are not reaped yet are left out.
std::vector<TProcessId> FindProcessesByName(const std::string& name);
// The executable file name of a running process, "" when it has none (a
// kernel thread) or has ended.
std::string ProcessExecutableName(TProcessId pid);
// True while the process exists and has not ended (an unreaped child that
// ended counts as ended).
bool ProcessAlive(TProcessId pid);
// For processes that are not our own children (found by name): SIGTERM,
// SIGKILL, and a wait for their end. 0 or an errno value; the wait is true
// when the process ended in time.
int TerminateProcessId(TProcessId pid);
int KillProcessId(TProcessId pid);
bool WaitProcessIdEnd(TProcessId pid, int timeout_ms);

// Splits a command line the way Windows programs split theirs, so stored
// program arguments mean here what they meant there: blanks and tabs
// separate, double quotes group (an empty pair is an empty argument), ""
// inside quotes is a quote, 2n backslashes before a quote are n backslashes
// and the quote's usual meaning, 2n+1 are n backslashes and a literal
// quote; other backslashes are plain. The first argument, the program, ends
// at the first blank outside quotes; its quotes only group, and a backslash
// in it is a plain character.
std::vector<std::string> SplitCommandLine(const std::string& line);

// The process's environment as "NAME=value" entries, in the order the
// system keeps them.
std::vector<std::string> EnvironmentStrings();

// The systemctl program used for power-off and for the service unit:
// the path set here, else $TIDEWELL_SYSTEMCTL, else "systemctl" from $PATH.
// Tests point it at a stand-in; an empty path restores the default.
void SetSystemctlPath(const std::string& path);
std::string SystemctlPath();
// What PowerOff runs: applications that would delay the power-off are not
// waited for, the way a forced shutdown closes them.
std::vector<std::string> PowerOffCommand();
// Runs PowerOffCommand and waits for systemctl to accept the request. False
// with a message when it cannot start, fails or does not answer in time.
bool PowerOff(std::string* message = nullptr);

}  // namespace tw
