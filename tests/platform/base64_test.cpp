/*
 * Checks Base64 encoding and strict decoding, with text vectors, binary data and malformed input.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
  // RFC 4648's test vectors, each length of padding.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    // Old contents must be replaced, not appended to, even when the decoded result is empty.
    std::string out = "stale";
    EXPECT_TRUE(Base64Decode(c.text, out)) << c.text;
    EXPECT_EQ(out, c.bytes);
  }
  const std::string binary("\0\xff\x10\0", 4);
  std::string back;
  ASSERT_TRUE(Base64Decode(Base64Encode(binary), back));
  EXPECT_EQ(back, binary);
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  std::string out;
  // Two inputs lack their padding, one holds a character outside the alphabet and one contains a
  // space.
  for (const char* bad : {"Zg", "Zm9", "Zm9v!A==", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
}

}  // namespace
}  // namespace tw
