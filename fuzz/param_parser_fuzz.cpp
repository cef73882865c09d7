// Feeds arbitrary text to the parameter-string parser. Besides crashes, it
// checks that writing the entries out and parsing them again yields the same
// entries: a value must never split into further entries on the way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/param_parser.h"

using tw::TParamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TParamParser first;
  first.Parse(text);

  // Exercise every getter on the names that occur and on one that does not.
  for (const char* name : {"id", "type", "state", "nextsync", "missing"}) {
    first.Exists(name);
    first.GetString(name);
    first.GetString(name, "\"d\"");
    first.GetInteger(name);
    first.GetDateTime(name);
    first.GetBoolean(name);
    first.ValueIs(name, "1");
    std::vector<std::string> all;
    first.GetStrings(name, all);
  }

  std::string once = first.AsString();
  TParamParser second(once);
  if (second.GetCount() != first.GetCount()) abort();
  if (second.AsString() != once) abort();
  return 0;
}
