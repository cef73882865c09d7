// Names from a server without UTF-8: whatever bytes arrive become valid
// UTF-8, and go back to the server as the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "net/ftp_names.h"

namespace {

std::vector<std::string> Parts(const std::string& s) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '/')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  tw::TServerNames names;
  std::string text = names.FromServer(bytes);
  if (!tw::IsValidUtf8(text)) abort();
  std::vector<std::string> from = Parts(bytes), to = Parts(text);
  if (from.size() != to.size()) abort();
  // Two parts that read the same but came in different forms cannot both go
  // back as they came; the latest form wins. Any other path must.
  std::map<std::string, std::string> seen;
  for (size_t i = 0; i < from.size(); ++i) {
    auto it = seen.emplace(to[i], from[i]).first;
    if (it->second != from[i]) return 0;
  }
  if (names.ToServer(text) != bytes) abort();
  std::string latin1;
  if (!tw::Utf8ToLatin1(tw::Latin1ToUtf8(bytes), latin1) || latin1 != bytes) abort();
  return 0;
}
