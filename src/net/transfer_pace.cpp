// The net layer's one clock and rate limit.
#include "net/transfer_pace.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tw {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PaceTransfer(int64_t bytes, int64_t start_ms, int64_t max_rate,
                  const std::atomic<bool>& stop) {
  if (max_rate <= 0) return;
  int64_t due_ms = bytes * 1000 / max_rate;
  int64_t elapsed = SteadyNowMs() - start_ms;
  // Sleep in short steps so that an abort stays quick.
  while (due_ms > elapsed && !stop) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<int64_t>(due_ms - elapsed, 100)));
    elapsed = SteadyNowMs() - start_ms;
  }
}

bool ProgressDue(int64_t& last_ms, bool force) {
  constexpr int64_t kIntervalMs = 100;
  const int64_t now = SteadyNowMs();
  if (!force && now - last_ms < kIntervalMs) return false;
  last_ms = now;
  return true;
}

}  // namespace tw
