#pragma once
// What a runner tells the desktop window about its run. The window channel
// implements it; until a window listens, the runner reports to nobody.
#include <chrono>
#include <mutex>
#include <string>

#include "core/debug.h"
#include "engine/gui_response.h"
#include "engine/profile_run.h"

namespace tw {

class TRunReporter {
 public:
  virtual ~TRunReporter() = default;
  virtual void StateChanged(TProfileRun&, TProfileState, const std::string& /*message*/) {}
  virtual void Progress(TProfileRun&, const std::string& /*text*/) {}
  virtual void FileEnded(TProfileRun&, TProfileNotify*) {}
};

// Reports to the window over its channel when one listens. A run never
// waits for a window: without one, every call fails at once and the run
// goes on; that is noted once in the debug output.
class TChannelRunReporter : public TRunReporter {
 public:
  // Progress texts change with every block; the window repaints at most
  // this often.
  static constexpr int kProgressIntervalMs = 300;

  explicit TChannelRunReporter(std::string path = std::string()) : client_(std::move(path)) {}

  void StateChanged(TProfileRun& run, TProfileState state, const std::string&) override {
    Sent(client_.PostString(GUIStateChangedParams(run.Profile().ID, state, run.RunningType)));
  }

  void Progress(TProfileRun& run, const std::string& text) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      const auto now = std::chrono::steady_clock::now();
      if (text == last_text_ || now - last_sent_ < std::chrono::milliseconds(kProgressIntervalMs))
        return;
      last_text_ = text;
      last_sent_ = now;
    }
    Sent(client_.RefreshProgress(run.Profile().ID, text, run.GetPercent()));
  }

 private:
  void Sent(bool ok) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ok) {
      told_ = false;
    } else if (!told_) {
      told_ = true;
      DebugLog("No window takes the run's reports: " + client_.LastError());
    }
  }

  TGUIResponseClient client_;
  std::mutex lock_;
  std::string last_text_;
  std::chrono::steady_clock::time_point last_sent_{};
  bool told_ = false;
};

}  // namespace tw
