/*
 * Pins down how a file name is matched against a mask, through two entries: TMask, which is built
 * from the mask and then asked about names, and MatchesFilterMask, which takes the name first and
 * the mask second. The main table holds mask, name and expected verdict, so a new rule usually
 * needs just a new row. The later tests cover letters outside ASCII, masks that do not parse, and
 * the running time of a mask with many stars.
 */
#include "core/mask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tw {
namespace {

struct MaskCase {
  const char* mask;
  const char* name;
  bool match;
};

TEST(MaskTest, MatchesWholeNameWithWildcardsSetsAndRanges) {
  const MaskCase cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.tmp.bak", false},  // must cover the whole name
      {"*.tmp", ".tmp", true},
      {"*", "", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"~*", "~lock.doc", true},
      {"Thumbs.db", "THUMBS.DB", true},  // case-blind
      {"*.LOG", "x.log", true},
      {"[abc]*", "Bfile", true},
      {"[a-c]x", "Cx", true},
      {"[A-C]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "Ax", false},
      {"[-a]", "-", true},  // "-" at either end is literal
      {"[a-]", "-", true},
      {"a]b", "a]b", true},  // "]" outside a set is literal
      {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxcxxb", false},
      {"a*b", "ab", true},
      {"**x", "x", true},
      {"*.ferrow_temp*", "a.txt.ferrow_temp1", true},
      {"*.*", "noext", true},  // a final ".*" also takes names without a dot
      {"read?e.*", "README", true},
      {"a.*", "ab", false},
      {"a.*", "b.c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TMask(c.mask).Matches(c.name), c.match) << c.mask << " vs " << c.name;
}

TEST(MaskTest, MatchesCharactersNotBytes) {
  // "?" is one letter even when it takes two bytes; case folds beyond A-Z.
  EXPECT_TRUE(MatchesFilterMask("caf\xC3\xA9", "caf?"));
  // Counted in bytes, the two "?" would take C3 and A9 and this would match.
  EXPECT_FALSE(MatchesFilterMask("caf\xC3\xA9", "caf??"));
  EXPECT_TRUE(MatchesFilterMask("\xC3\x89T\xC3\x89.TXT", "\xC3\xA9t\xC3\xA9.txt"));
  EXPECT_TRUE(MatchesFilterMask("\xD0\x9F\xD0\xA0\xD0\x98.doc", "\xD0\xBF*.DOC"));
  // Bytes that are not UTF-8 still match themselves and "?".
  EXPECT_TRUE(MatchesFilterMask("a\xFF", "a?"));
  EXPECT_TRUE(MatchesFilterMask("a\xFF", "a\xFF"));
  // Two different invalid bytes stay different; turning both into one replacement character would
  // make them equal.
  EXPECT_FALSE(MatchesFilterMask("a\xFE", "a\xFF"));
}

TEST(MaskTest, MalformedMaskNeverMatches) {
  // An unclosed set, an empty set and a reversed range. Some names below repeat the mask text, so
  // a broken mask is not taken literally either.
  for (const char* bad : {"[abc", "*.[tx", "[]", "[!]", "[z-a]*", "x["}) {
    TMask m(bad);
    EXPECT_FALSE(m.Valid()) << bad;
    for (const char* name : {"", "a", "abc", "[abc", "x[", "[]"})
      EXPECT_FALSE(m.Matches(name)) << bad << " vs " << name;
  }
  EXPECT_TRUE(TMask("").Valid());
  EXPECT_TRUE(TMask("").Matches(""));
  EXPECT_FALSE(TMask("").Matches("a"));
}

// The name has no "b", so the match must fail. A matcher that retries each earlier star would try
// a huge number of splits first.
TEST(MaskTest, ManyStarsAgainstLongNameStayFast) {
  std::string name(20000, 'a');
  std::string mask;
  for (int i = 0; i < 30; ++i) mask += "*a";
  mask += "*b";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TMask(mask).Matches(name));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tw
