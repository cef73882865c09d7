#include "platform/process_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tw {

TProcessId CurrentProcessId() {
  return static_cast<TProcessId>(getpid());
}

TProcessId ParentProcessId() {
  return static_cast<TProcessId>(getppid());
}

bool IsOwnUserProcess(TProcessId pid) {
  if (pid <= 0) return false;
  // The owner of a process's /proc folder is its effective user.
  struct stat st {};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == geteuid();
}

}  // namespace tw
