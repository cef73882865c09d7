#pragma once
// File-name masks as users type them in filters: "*" for any run of
// characters, "?" for one character, "[abc]" / "[a-z]" for one character of
// a set and "[!abc]" for one character outside it. Letters match without
// regard to case and the mask must cover the whole name. A final ".*" also
// takes names without any dot ("*.*" is every name), as users of Windows
// expect.
//
// Names are UTF-8 and are matched character by character, so "?" stands for
// one letter even when that letter takes several bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class TMask {
 public:
  TMask() = default;
  explicit TMask(std::string_view mask);

  // A set that is never closed, empty ("[]", "[!]") or holds a descending
  // range ("[z-a]") makes the whole mask malformed; a malformed mask never
  // matches anything, so a typing mistake in one filter entry cannot take
  // the other entries down with it.
  bool Valid() const { return valid_; }
  bool Matches(std::string_view name) const;
  const std::string& Text() const { return text_; }

 private:
  struct TRange {
    char32_t lo, hi;
  };
  enum class TKind : uint8_t { Literal, AnyOne, AnyRun, Set };
  struct TToken {
    TKind kind;
    bool negated = false;
    char32_t ch = 0;
    uint32_t first_range = 0, range_count = 0;
  };

  bool TokenMatches(const TToken& t, char32_t c) const;
  bool MatchTokens(const std::u32string& s, size_t count) const;

  std::string text_;
  bool valid_ = false;
  std::vector<TToken> tokens_;
  std::vector<TRange> ranges_;
};

// One-off match; a malformed mask gives false. (platform/paths.h has a
// simpler, case-sensitive MatchesMask for listing folders.)
bool MatchesFilterMask(std::string_view name, std::string_view mask);

}  // namespace tw
