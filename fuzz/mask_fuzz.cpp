// Masks come straight from what users type into filter settings; no mask
// and no name may crash the matcher or make it run away.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line is the mask, the rest the name.
  size_t nl = in.find('\n');
  std::string_view mask = in.substr(0, nl);
  std::string_view name = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  tw::TMask m(mask);
  bool hit = m.Matches(name);
  if (!m.Valid() && hit) __builtin_trap();
  // A mask made only of the name's own text, free of wildcards, must match it.
  if (name.find_first_of("*?[]") == std::string_view::npos && !tw::TMask(name).Matches(name))
    __builtin_trap();
  return 0;
}
