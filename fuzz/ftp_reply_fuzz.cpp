// Control-channel replies: any bytes, in any split, must yield replies or a
// clean failure within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits across reads are covered.
  size_t chunk = data[0] % 17 + 1;
  tw::TFtpReplyReader reader;
  tw::TFtpReply reply;
  for (size_t i = 1; i < size; i += chunk) {
    size_t n = size - i < chunk ? size - i : chunk;
    reader.Feed(std::string_view(reinterpret_cast<const char*>(data + i), n));
    for (;;) {
      auto r = reader.Next(reply);
      if (r != tw::TFtpReplyReader::rrReply) break;
      if (reply.Code < 100 || reply.Code > 699 || reply.Lines.empty()) abort();
      if (reply.Lines.size() > tw::TFtpReplyReader::kMaxLines) abort();
      (void)reply.Text();
      (void)reply.Message();
    }
    if (reader.Failed()) break;
  }
  return 0;
}
