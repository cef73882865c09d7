#include "platform/session_end.h"

#include <string>
#include <string_view>

#include "platform/process.h"

namespace tw {

namespace {

// systemd answers at once even while it stops units; a manager that does
// not answer in this time is not one we can ask.
constexpr int kAnswerTimeoutMs = 3000;

// Warnings on standard error may come first; the state is a line of its own.
TSessionEnd SessionEndFromSystemState(std::string_view state) {
  while (!state.empty()) {
    const size_t eol = state.find('\n');
    std::string_view line = state.substr(0, eol);
    state.remove_prefix(eol == std::string_view::npos ? state.size() : eol + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line == "stopping") return TSessionEnd::Shutdown;
  }
  return TSessionEnd::Logoff;
}

}  // namespace

TSessionEnd ClassifySessionEnd() {
  TSpawnOptions options;
  options.search_path = true;
  int status = -1;
  std::string output;
  // The exit status is not 0 for every state but "running", so only the
  // text decides.
  if (RunCaptured({SystemctlPath(), "is-system-running"}, kAnswerTimeoutMs, &status, &output,
                  options) != 0)
    return TSessionEnd::Logoff;
  return SessionEndFromSystemState(output);
}

}  // namespace tw
