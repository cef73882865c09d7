// Feeds arbitrary bytes to the window channel's message reader, as a
// hostile or broken peer would send them. Besides crashes, it checks that a
// message that reads is written back to the same bytes, so no two wire
// forms mean the same call, and that the update built from its text never
// throws.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/gui_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  tw::TGUICall call;
  if (tw::DecodeGUICall(bytes, call)) {
    if (tw::EncodeGUICall(call) != bytes) std::abort();
    for (const auto& p : call.Params) {
      tw::TGUIUpdater u;
      if (p.Kind == 'S') tw::FillGUIUpdater(u, p.Str);
    }
  }
  tw::TGUIUpdater u;
  tw::FillGUIUpdater(u, bytes);
  tw::GUIRealtimeProgressText(bytes);
  return 0;
}
