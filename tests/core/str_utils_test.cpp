// Escaping of control characters in names shown as text.
#include "core/str_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// `what` labels a failing row through SCOPED_TRACE; `out` has to match byte for byte.
struct EscapeCase {
  const char* what;
  std::string in;
  bool keep_tabs;
  std::string out;
};

// A hex escape takes in every hex digit after it, so "\x9b" and "b" are separate literals: joined,
// they would read as the single number 0x9BB. The row that starts with NUL passes its length, 5,
// because a plain literal would end at that first byte.
const EscapeCase kEscapeCases[] = {
    {"plain text and UTF-8 stay", "caf\xC3\xA9 \xE6\x96\x87 a\\b.txt", false,
     "caf\xC3\xA9 \xE6\x96\x87 a\\b.txt"},
    {"line breaks cannot forge a line", "a\r\nforged.txt", false, "a\\x0D\\x0Aforged.txt"},
    {"a terminal escape sequence is defused", "a\x1b[2Jb", false, "a\\x1B[2Jb"},
    {"NUL, DEL and the ends of the C0 range", std::string("\x00\x1f\x7f x", 5), false,
     "\\x00\\x1F\\x7F x"},
    {"a tab is escaped unless kept", "a\tb", false, "a\\x09b"},
    {"a kept tab stays, the rest is escaped", "a\tb\n", true, "a\tb\\x0A"},
    {"C1 controls in UTF-8 (U+0080, U+009B CSI, U+009F)",
     "\xC2\x80x\xC2\x9B"
     "2Jy\xC2\x9F",
     false, "\\x80x\\x9B2Jy\\x9F"},
    {"U+00A0 after the C1 range stays", "\xC2\xA0", false, "\xC2\xA0"},
    {"a lone byte 0x9B reads as the C1 CSI and is escaped",
     "a\x9b"
     "b",
     false, "a\\x9Bb"},
    {"a lone Latin-1 letter stays", "caf\xE9", false, "caf\xE9"},
};

TEST(EscapeControlChars, WritesEveryControlCharacterAsHexAndLeavesTheRest) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EscapeControlChars(c.in, c.keep_tabs), c.out);
  }
}

// Holds because a backslash is not escaped itself: the first pass leaves only printable text such
// as \x1B, in which the second finds no control character.
TEST(EscapeControlChars, EscapedTextIsLeftAsItIs) {
  const std::string once = EscapeControlChars("a\x1b[2Jb\nforged.txt");
  EXPECT_EQ(EscapeControlChars(once), once);
}

}  // namespace
}  // namespace tw
