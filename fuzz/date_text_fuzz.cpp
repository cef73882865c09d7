// Date-time texts come from settings files that people edit and from the
// locale data of the machine. Whatever the forms and the text, parsing must
// not crash, and a text that parses must write back to a text that reads as
// the same second.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/locale_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines: date form, time form, AM marker, PM marker, text.
  std::string_view parts[5];
  for (int i = 0; i < 4; ++i) {
    size_t nl = in.find('\n');
    parts[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  parts[4] = in;
  const auto forms = tw::locale_detail::FormsFromLangInfo(parts[0], parts[1], parts[2], parts[3]);
  tw::TDateTime dt = 0;
  if (tw::locale_detail::ParseWith(forms, parts[4], dt)) {
    const std::string again = tw::locale_detail::FormatWith(forms, dt, true, true);
    tw::TDateTime back = 0;
    if (!tw::locale_detail::ParseWith(forms, again, back) ||
        tw::DateTimeToUnix(back) != tw::DateTimeToUnix(dt))
      __builtin_trap();
  }
  tw::TryStrToDateTime(parts[4], dt);
  return 0;
}
