// Listing lines (LIST in every format, and MLSD): no crash, and no entry
// whose name could leave the listed folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/ftp_list_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    tw::TFtpDirItem item;
    if (tw::ParseListLine(line, 46000.5, item) == tw::lprEntry) {
      if (!tw::IsSafeEntryName(item.Name) || item.Size < 0) abort();
      if (item.Modified != 0 && (item.Modified < -700000 || item.Modified > 3000000)) abort();
    }
    if (tw::ParseMlsdLine(line, item) == tw::lprEntry) {
      if (!tw::IsSafeEntryName(item.Name) || item.Size < 0) abort();
    }
  }
  return 0;
}
