#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace tw {

namespace {

std::string ErrnoText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

bool IsNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string FileNameOf(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

bool SameTextAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Grows the pause between two looks at a process from 1 ms to 20 ms: short
// programs are noticed at once, long waits cost next to nothing.
class TBackoff {
 public:
  explicit TBackoff(int timeout_ms)
      : forever_(timeout_ms < 0),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}
  // False once the time is up.
  bool Pause() {
    auto now = std::chrono::steady_clock::now();
    if (!forever_ && now >= deadline_) return false;
    auto pause = std::chrono::microseconds(step_us_);
    if (!forever_ && now + pause > deadline_)
      pause = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now);
    std::this_thread::sleep_for(pause);
    step_us_ = std::min(step_us_ * 2, 20000);
    return true;
  }

 private:
  bool forever_;
  std::chrono::steady_clock::time_point deadline_;
  int step_us_ = 1000;
};

void ReapInBackground(pid_t pid) {
  // A long-lived desktop starts many tools; unreaped they would pile up as
  // zombies until it exits.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: one zombie until we exit beats ending the caller,
    // which may be a destructor.
  }
}

// out_fd, when not -1, becomes the program's standard output and error
// (and /dev/null its input).
int Spawn(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t* pid,
          int out_fd = -1) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = 0;
  // Before the descriptors above 2 are closed, or out_fd is gone with them.
  if (out_fd >= 0) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  // The caller holds sockets, locked files and mapped tables; a program that
  // outlives it must not keep them open, and descriptors opened by other
  // threads without close-on-exec would slip through otherwise.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (!IsNumber(e->d_name)) continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own && fd != out_fd && rc == 0)
        rc = posix_spawn_file_actions_addclose(&actions, fd);
    }
    closedir(d);
  }
#endif
  if (rc == 0 && !options.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  if (rc == 0 && options.hide) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  // A program must not inherit what the caller did to its signals: a
  // network client ignores SIGPIPE, worker threads block signals, and
  // both would silently change how the started program behaves.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (rc == 0) {
    rc = options.search_path ? posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ)
                             : posix_spawn(pid, args[0], &actions, &attr, args.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

std::mutex g_systemctl_mutex;
std::string g_systemctl_path;

}  // namespace

TProcess::~TProcess() {
  Detach();
}

int TProcess::Start(const std::vector<std::string>& argv, const TSpawnOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ > 0 && !ended_) return EBUSY;
  pid_ = 0;
  ended_ = false;
  exit_code_ = -1;
  term_signal_ = 0;
  pid_t pid = 0;
  int rc = Spawn(argv, options, &pid);
  if (rc == 0) pid_ = pid;
  return rc;
}

// Called with mutex_ held.
bool TProcess::Reap(bool block) {
  if (ended_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ended_ = true;
  if (r < 0) return true;  // reaped elsewhere (SIGCHLD ignored): status lost
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
    exit_code_ = 128 + term_signal_;
  }
  return true;
}

TWaitResult TProcess::Wait(int timeout_ms) {
  TBackoff backoff(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pid_ <= 0) return TWaitResult::Failed;
      if (Reap(false)) return TWaitResult::Exited;
    }
    // The lock is not held while pausing, so Kill from another thread gets
    // through during a long wait.
    if (!backoff.Pause()) return TWaitResult::TimedOut;
  }
}

bool TProcess::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pid_ > 0 && !Reap(false);
}

int TProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once reaped the id may belong to somebody else already.
  if (pid_ <= 0 || ended_) return ESRCH;
  return kill(static_cast<pid_t>(pid_), sig) == 0 ? 0 : errno;
}

int TProcess::Terminate() {
  return Signal(SIGTERM);
}

int TProcess::Kill() {
  return Signal(SIGKILL);
}

void TProcess::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ > 0 && !Reap(false)) ReapInBackground(static_cast<pid_t>(pid_));
  pid_ = 0;
  ended_ = false;
}

int StartDetached(const std::vector<std::string>& argv, const TSpawnOptions& options) {
  pid_t pid = 0;
  int rc = Spawn(argv, options, &pid);
  if (rc == 0) ReapInBackground(pid);
  return rc;
}

int RunCaptured(const std::vector<std::string>& argv, int timeout_ms, int* exit_code,
                std::string* output, const TSpawnOptions& options) {
  constexpr size_t kMaxOutput = 1 << 20;
  if (exit_code) *exit_code = -1;
  if (output) output->clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  TSpawnOptions own = options;
  own.hide = false;
  pid_t pid = 0;
  int rc = Spawn(argv, own, &pid, fds[1]);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return rc;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (timeout_ms >= 0 && left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, timeout_ms < 0 ? -1 : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A runaway program must not exhaust our memory; the pipe is still
    // drained so that it is not blocked on a full pipe.
    if (output && output->size() < kMaxOutput)
      output->append(buf, std::min(static_cast<size_t>(got), kMaxOutput - output->size()));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return ETIMEDOUT;
  if (exit_code) {
    if (WIFEXITED(status))
      *exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      *exit_code = 128 + WTERMSIG(status);
  }
  return 0;
}

std::string ProcessExecutableName(TProcessId pid) {
  if (pid <= 0) return std::string();
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    std::string exe(buf, static_cast<size_t>(n));
    // The program file was replaced or removed while it runs (an update);
    // it is still the same program.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    return FileNameOf(exe);
  }
  // Another user's process hides its executable; its first argument names
  // the program it was started as. Kernel threads and ended processes have
  // neither.
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string argv0;
  if (!cmdline || !std::getline(cmdline, argv0, '\0')) return std::string();
  return FileNameOf(argv0);
}

std::vector<TProcessId> FindProcessesByName(const std::string& name) {
  std::vector<TProcessId> found;
  std::string wanted = FileNameOf(TrimBlanks(name));
  if (wanted.empty()) return found;
  std::string with_ext = wanted + ".exe";
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    if (!IsNumber(e->d_name)) continue;
    TProcessId pid = std::strtoll(e->d_name, nullptr, 10);
    std::string exe = ProcessExecutableName(pid);
    if (exe.empty() || !(SameTextAscii(exe, wanted) || SameTextAscii(exe, with_ext))) continue;
    if (ProcessAlive(pid)) found.push_back(pid);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

bool ProcessAlive(TProcessId pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  // "pid (comm) S ...": the name may hold blanks and parentheses, the state
  // follows the last ")".
  size_t p = line.rfind(')');
  if (p == std::string::npos || p + 2 >= line.size()) return false;
  char state = line[p + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

int TerminateProcessId(TProcessId pid) {
  // kill() with 0 or a negative id would signal whole process groups.
  if (pid <= 0) return EINVAL;
  return kill(static_cast<pid_t>(pid), SIGTERM) == 0 ? 0 : errno;
}

int KillProcessId(TProcessId pid) {
  if (pid <= 0) return EINVAL;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : errno;
}

bool WaitProcessIdEnd(TProcessId pid, int timeout_ms) {
  TBackoff backoff(timeout_ms);
  while (ProcessAlive(pid))
    if (!backoff.Pause()) return !ProcessAlive(pid);
  return true;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  while (i < n && blank(i)) ++i;
  if (i == n) return args;

  std::string program;
  for (bool quoted = false; i < n && (quoted || !blank(i)); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else
      program += line[i];
  }
  args.push_back(program);

  std::string arg;
  bool started = false, quoted = false;
  size_t backslashes = 0;
  for (; i < n; ++i) {
    char c = line[i];
    if (c == '\\') {
      ++backslashes;
      started = true;
      continue;
    }
    if (c == '"') {
      arg.append(backslashes / 2, '\\');
      bool escaped = backslashes % 2 == 1;
      backslashes = 0;
      started = true;
      if (escaped) {
        arg += '"';
      } else if (quoted && i + 1 < n && line[i + 1] == '"') {
        arg += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
      continue;
    }
    arg.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (started) args.push_back(arg);
      arg.clear();
      started = false;
      continue;
    }
    arg += c;
    started = true;
  }
  arg.append(backslashes, '\\');
  if (started) args.push_back(arg);
  return args;
}

std::vector<std::string> EnvironmentStrings() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

void SetSystemctlPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_systemctl_mutex);
  g_systemctl_path = path;
}

std::string SystemctlPath() {
  {
    std::lock_guard<std::mutex> lock(g_systemctl_mutex);
    if (!g_systemctl_path.empty()) return g_systemctl_path;
  }
  const char* env = std::getenv("TIDEWELL_SYSTEMCTL");
  return env && *env ? std::string(env) : std::string("systemctl");
}

std::vector<std::string> PowerOffCommand() {
  return {SystemctlPath(), "poweroff", "-i"};
}

bool PowerOff(std::string* message) {
  std::vector<std::string> cmd = PowerOffCommand();
  TSpawnOptions options;
  options.search_path = true;
  TProcess process;
  int rc = process.Start(cmd, options);
  std::string text;
  if (rc != 0) {
    text = "Cannot start " + cmd[0] + ": " + ErrnoText(rc);
  } else if (process.Wait(60000) != TWaitResult::Exited) {
    // Left running: it may still get the request through.
    text = cmd[0] + " poweroff did not finish within 60 seconds";
  } else if (process.ExitCode() != 0) {
    text = cmd[0] + " poweroff ended with code " + std::to_string(process.ExitCode());
  }
  if (message) *message = text;
  return text.empty();
}

}  // namespace tw
