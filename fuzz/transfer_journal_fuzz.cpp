// The transfer journal is read back after a crash, torn or damaged; no
// content may crash the reader, and what it reads must read back the same
// once written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/transfer_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto records = tw::TTransferJournal::Parse(in);
  std::string again;
  for (const auto& [key, direction] : records)
    again += tw::TTransferJournal::Format(key, direction);
  if (tw::TTransferJournal::Parse(again) != records) __builtin_trap();
  return 0;
}
