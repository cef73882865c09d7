// Passive-mode answers from a server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string host;
  uint16_t port = 0;
  if (tw::ParsePasvReply(text, host, port)) {
    if (port == 0 || host.size() > 15) abort();
  }
  // Cleared so a port left by the first parser cannot hide a missing one here.
  port = 0;
  if (tw::ParseEpsvReply(text, port) && port == 0) abort();
  return 0;
}
