// Feeds arbitrary bytes to the ini reader. Besides crashes, it checks that
// what the writer produces reads back to the same data: a rewrite must never
// change or drop a key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ini_file.h"

using tw::TIniFileEx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIniFileEx ini("/nonexistent-fuzz-folder/f.ini");
  ini.LoadFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& section : ini.ReadSections()) {
    for (const auto& key : ini.ReadSection(section)) {
      ini.ReadInteger(section, key, 0);
      ini.ReadStrings(section, key, 3);
    }
  }
  std::string once = ini.ToText();
  TIniFileEx again("/nonexistent-fuzz-folder/g.ini");
  again.LoadFromBytes(tw::EncodeUtf16LeBom(once));
  if (again.ToText() != once) abort();
  return 0;
}
