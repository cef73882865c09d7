// Listing lines (LIST in every format, and MLSD): no crash, every line is
// an entry, no entry or unreadable, and no entry whose name could leave the
// listed folder or whose size is negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/ftp_list_parser.h"

namespace {

void CheckEntry(tw::TListParseResult r, const tw::TFtpDirItem& item) {
  if (r != tw::lprEntry && r != tw::lprNotEntry && r != tw::lprUnsafeName && r != tw::lprUnreadable)
    abort();
  if (r != tw::lprEntry) return;
  if (!tw::IsSafeEntryName(item.Name) || item.Size < 0) abort();
  // The parser does not decode; the component does.
  if (item.RawName != item.Name) abort();
  if (item.Type == tw::fitFolder && item.Size != 0) abort();
  if (item.Modified != 0 && (item.Modified < -700000 || item.Modified > 3000000)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    tw::TFtpDirItem item;
    CheckEntry(tw::ParseListLine(line, 46000.5, item), item);
    CheckEntry(tw::ParseMlsdLine(line, item), item);
    tw::MlstSaysFolder(line);
  }
  return 0;
}
