#pragma once
// One interactive instance per user: the first start holds a lock in the
// runtime folder and listens on a local channel of the same name; a later
// start finds the lock taken and passes its request ("show") to the first
// instance instead of opening a second window.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_lock.h"
#include "platform/local_socket.h"

namespace tw {

class TSingleInstance {
 public:
  using TRequestEvent = std::function<void(const std::string& request)>;

  explicit TSingleInstance(std::string name = "ONE_TIDEWELL");
  ~TSingleInstance();

  // True when this process is now the first instance; on_request is then
  // called (on a channel thread) for every request of a later start.
  bool Acquire(TRequestEvent on_request);
  void Release();
  bool Held() const { return lock_ && lock_->Locked(); }
  const std::string& LastError() const { return error_; }
  // Acquire failed because a first instance holds the lock (rather than
  // because the runtime folder cannot be used).
  bool OtherInstance() const { return other_instance_; }

  // Whether a first instance holds the lock, found by taking the lock and
  // releasing it again at once; the channel is not opened, so a start in
  // that moment is not answered by the caller. False when the runtime
  // folder cannot be used.
  static bool OtherInstanceRunning(const std::string& name = "ONE_TIDEWELL");
  // The process that holds the lock, 0 when none (or it cannot be told, as
  // for a holder in another process namespace).
  static int64_t HolderProcess(const std::string& name = "ONE_TIDEWELL");

  // Hands request to the first instance; false with error when none
  // answers (the first instance may still be starting: it is given a
  // moment to open its channel).
  static bool SendRequest(const std::string& name, const std::string& request,
                          std::string* error = nullptr);

 private:
  std::string name_;
  std::string error_;
  bool other_instance_ = false;
  std::unique_ptr<TFileLock> lock_;
  TLocalServer server_;
};

}  // namespace tw
