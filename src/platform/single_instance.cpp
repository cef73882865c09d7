/*
 * Keeps one process per name by holding a file lock, and lets later starts reach it over a local
 * channel. Acquire takes the lock before it listens, so the lock alone decides who is first and
 * the channel merely carries requests. SendRequest sends one frame and counts it as delivered only
 * when "ok" comes back. The static methods need no instance and work from the name alone.
 */
#include "platform/single_instance.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths.h"

namespace tw {

namespace {
constexpr int kAnswerTimeoutMs = 3000;
// With a retry every 50 ms, this allows about 40 connection attempts when each fails at once.
constexpr int kStartupGraceMs = 2000;
constexpr int kRetryMs = 50;
}  // namespace

TSingleInstance::TSingleInstance(std::string name) : name_(std::move(name)) {}

TSingleInstance::~TSingleInstance() {
  Release();
}

// Can return true with LastError() set, namely when the lock is held but the channel could not be
// opened.
bool TSingleInstance::Acquire(TRequestEvent on_request) {
  error_.clear();
  other_instance_ = false;
  const std::string dir = RuntimeDir();
  if (dir.empty()) {
    error_ = "no usable runtime folder";
    return false;
  }
  auto lock = std::make_unique<TFileLock>(dir + name_ + ".lock");
  if (!lock->Lock(true, false)) {
    // EWOULDBLOCK means somebody else holds the lock; other errors say nothing about another
    // instance.
    other_instance_ = lock->LastError() == EWOULDBLOCK;
    error_ = other_instance_
                 ? "another instance is running"
                 : "cannot lock " + lock->Path() + ": " + std::strerror(lock->LastError());
    return false;
  }
  lock_ = std::move(lock);
  const bool ok = server_.Listen(dir + name_, [on_request](TLocalConnection& conn) {
    conn.SetTimeout(kAnswerTimeoutMs);
    std::string request;
    if (!conn.ReadFrame(request, 4096)) return;
    // The "ok" goes out after on_request has returned, so the sender's wait includes the handler's
    // running time.
    if (on_request) on_request(request);
    conn.WriteFrame("ok");
  });
  // Without the channel this is still the only instance; a later start just
  // cannot reach it.
  if (!ok) error_ = server_.LastError();
  return true;
}

// The channel stops before the lock is given up, so the next holder does not open its own while
// this one still listens. Works without a successful Acquire too, as lock_ is then null.
void TSingleInstance::Release() {
  server_.Stop();
  if (lock_) lock_->Unlock();
  lock_.reset();
}

bool TSingleInstance::OtherInstanceRunning(const std::string& name) {
  const std::string dir = RuntimeDir();
  if (dir.empty()) return false;
  TFileLock lock(dir + name + ".lock");
  if (lock.Lock(true, false)) return false;
  return lock.LastError() == EWOULDBLOCK;
}

int64_t TSingleInstance::HolderProcess(const std::string& name) {
  const std::string dir = RuntimeDir();
  struct stat st;
  if (dir.empty() || stat((dir + name + ".lock").c_str(), &st) != 0) return 0;
  // The kernel's lock table names the process that took each lock, by the
  // file's device and inode: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
  // Lines with "->" are waiters, not holders.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, file;
    if (!(in >> id >> kind >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The device numbers are hexadecimal and the inode decimal: "08:01:5678" gives major 8, minor
    // 1, inode 5678. All three must match, since inode numbers repeat across devices.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino)
      return std::atoll(pid.c_str());
  }
  return 0;
}

bool TSingleInstance::SendRequest(const std::string& name, const std::string& request,
                                  std::string* error) {
  const std::string path = LocalSocketPath(name);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartupGraceMs);
  TLocalConnection conn;
  while (!conn.Connect(path)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = conn.LastError();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
  conn.SetTimeout(kAnswerTimeoutMs);
  std::string answer;
  // An answer other than "ok" is a failure as well, reported as "no answer" when the connection
  // has no error text of its own.
  if (!conn.WriteFrame(request) || !conn.ReadFrame(answer, 4096) || answer != "ok") {
    if (error) *error = conn.LastError().empty() ? "no answer" : conn.LastError();
    return false;
  }
  return true;
}

}  // namespace tw
