// Language texts are written by translators, not by the code that fills
// them: no text may crash the formatter or make it run away.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/res.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = tw::FormatText(text, {"name", 42, 3.25, -7, "ü中"});
  // Width and precision are capped, so the result stays near the input's size.
  if (out.size() > 8 * size + 4096 * (size / 2 + 1)) __builtin_trap();
  tw::FormatText(text, {});
  return 0;
}
