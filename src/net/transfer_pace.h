#pragma once
// The clock and the rate limit that every transfer of the net layer uses,
// FTP data channels and SFTP streams alike, so that a limit set by the user
// means the same on both.
#include <atomic>
#include <cstdint>

namespace tw {

// Milliseconds of the monotonic clock; only differences mean anything.
int64_t SteadyNowMs();

// Holds a transfer that began at `start_ms` and has moved `bytes` until it
// is no faster than `max_rate` bytes per second (0: no limit). Returns early
// once `stop` is set.
void PaceTransfer(int64_t bytes, int64_t start_ms, int64_t max_rate, const std::atomic<bool>& stop);

// Whether a progress report is due: always when forced, else once the last
// one (at `last_ms`, 0 for none yet) is 100 ms old. A report that is due
// moves `last_ms` on.
bool ProgressDue(int64_t& last_ms, bool force);

}  // namespace tw
