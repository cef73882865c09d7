/*
 * Compiles a filter mask into tokens once and tests names against them. The TMask constructor
 * decodes the mask into code points and fills tokens_, while the bounds of sets go into the shared
 * ranges_ vector; valid_ turns true only when the whole mask has been read. Matches decodes the
 * name in the same way and passes it to MatchTokens, which asks TokenMatches about one character
 * at a time.
 */
#include "core/mask.h"

namespace tw {

namespace {

// Bytes that are not valid UTF-8 stand for themselves in the lone-surrogate
// range, which no valid character occupies, so they only ever equal
// themselves.
constexpr char32_t kRawByteBase = 0xDC00;

// Needs i < s.size() and moves i forward by at least one, so Decode ends. A broken sequence uses
// up just its first byte, and reading resumes at the next: E2 82 41 gives 0xDCE2, 0xDC82 and "A".
char32_t NextChar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // Bytes 80 to BF are continuations, C0 and C1 could start only overlong forms, and F5 upwards
  // would pass U+10FFFF, so none of them starts a character.
  int len = (b >= 0xF0 && b <= 0xF4)    ? 4
            : (b >= 0xE0) && (b < 0xF0) ? 3
            : (b >= 0xC2 && b < 0xE0)   ? 2
                                        : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kRawByteBase + b;
  }
  // Keeps the payload bits of the lead byte: 5, 4 or 3 bits for lengths 2, 3 and 4. C3 A9 gives 3,
  // then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kRawByteBase + b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kRawByteBase + b;
  }
  i += len;
  return cp;
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += NextChar(s, i);
  return out;
}

// Windows file names compare case-blind for every letter, not just A-Z;
// cover the alphabets users meet in practice (Latin, Greek, Cyrillic).
char32_t ToLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // These blocks hold capitals 0x20 below their small letters. 0xD7 is the multiplication sign and
  // 0x3A2 is unassigned, so both stay as they are.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  // Here capitals and small letters alternate, with capitals on even codes; in the next two ranges
  // they sit on odd codes. 0x130 is left out because 0x131 is not its small form.
  if ((c >= 0x100 && c <= 0x137 && c != 0x130) || (c >= 0x14A && c <= 0x177))
    return (c % 2 == 0) ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  return c;
}

char32_t ToUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // Mirrors ToLower, so a range changed in one must be changed in the other. 0xF7 is the division
  // sign, and the final sigma 0x3C2 has no capital 0x20 below it.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F))
    return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if ((c >= 0x101 && c <= 0x137 && c != 0x131) || (c >= 0x14B && c <= 0x177))
    return (c % 2 == 1) ? c - 1 : c;
  if ((c >= 0x13A && c <= 0x148) || (c >= 0x17A && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
  if (c == 0xFF) return 0x178;
  return c;
}

}  // namespace

TMask::TMask(std::string_view mask) : text_(mask) {
  std::u32string m = Decode(mask);
  size_t i = 0;
  while (i < m.size()) {
    char32_t c = m[i];
    if (c == U'*') {
      // Adjacent stars merge into one token, so the final ".*" test in Matches also recognises
      // ".**".
      if (tokens_.empty() || tokens_.back().kind != TKind::AnyRun)
        tokens_.push_back({TKind::AnyRun});
      ++i;
    } else if (c == U'?') {
      tokens_.push_back({TKind::AnyOne});
      ++i;
    } else if (c == U'[') {
      TToken t{TKind::Set};
      ++i;
      if (i < m.size() && m[i] == U'!') {
        t.negated = true;
        ++i;
      }
      t.first_range = static_cast<uint32_t>(ranges_.size());
      bool closed = false;
      while (i < m.size()) {
        char32_t lo = m[i];
        if (lo == U']') {
          closed = true;
          ++i;
          break;
        }
        char32_t hi = lo;
        // A range needs an upper bound other than "]", so "[a-]" is read as the two single
        // characters "a" and "-".
        if (i + 2 < m.size() && m[i + 1] == U'-' && m[i + 2] != U']') {
          hi = m[i + 2];
          i += 3;
        } else {
          ++i;
        }
        // Leaves valid_ false; the tokens gathered so far are harmless because Matches checks
        // valid_ first.
        if (hi < lo) return;
        // Bounds stay as typed, since lowering them could reverse a range: "[A-_]" would run from
        // "a" (97) down to "_" (95). TokenMatches varies the character instead.
        ranges_.push_back({lo, hi});
      }
      t.range_count = static_cast<uint32_t>(ranges_.size()) - t.first_range;
      if (!closed || t.range_count == 0) return;
      tokens_.push_back(t);
    } else {
      TToken t{TKind::Literal};
      t.ch = ToLower(c);
      tokens_.push_back(t);
      ++i;
    }
  }
  valid_ = true;
}

bool TMask::TokenMatches(const TToken& t, char32_t c) const {
  switch (t.kind) {
    case TKind::AnyOne:
      return true;
    case TKind::Literal:
      return ToLower(c) == t.ch;
    case TKind::Set: {
      char32_t variants[3] = {c, ToLower(c), ToUpper(c)};
      bool in = false;
      for (uint32_t r = t.first_range; r < t.first_range + t.range_count && !in; ++r)
        for (char32_t v : variants)
          if (v >= ranges_[r].lo && v <= ranges_[r].hi) {
            in = true;
            break;
          }
      // The case variants are tested before negation, so "[!a]" refuses "A" as well as "a".
      return in != t.negated;
    }
    case TKind::AnyRun:
      break;
  }
  return false;
}

bool TMask::Matches(std::string_view name) const {
  if (!valid_) return false;
  std::u32string s = Decode(name);
  if (MatchTokens(s, tokens_.size())) return true;
  // As on Windows, a final ".*" also covers names without an extension, so
  // "*.*" means every file and "readme.*" takes "readme" too.
  size_t n = tokens_.size();
  // Dropping the last two tokens leaves the part before the dot: "readme.*" has 8 tokens, and the
  // first 6 match "readme".
  return n >= 2 && tokens_[n - 1].kind == TKind::AnyRun && tokens_[n - 2].kind == TKind::Literal &&
         tokens_[n - 2].ch == U'.' && s.find(U'.') == std::u32string::npos && MatchTokens(s, n - 2);
}

bool TMask::MatchTokens(const std::u32string& s, size_t count) const {
  // Greedy match that returns to the most recent "*" on a mismatch: runs in
  // O(name x mask) whatever the mask, so a hostile mask cannot stall a scan.
  size_t si = 0, ti = 0;
  size_t star_ti = SIZE_MAX, star_si = 0;
  while (si < s.size()) {
    if (ti < count && tokens_[ti].kind == TKind::AnyRun) {
      // The star takes nothing at first; its position and the name position are kept for a retry.
      star_ti = ti++;
      star_si = si;
    } else if (ti < count && TokenMatches(tokens_[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_ti != SIZE_MAX) {
      // Lets the star take one more character and tries again. For "*ab" on "aab", "b" fails at
      // index 1, so star_si becomes 1 and "ab" then matches from there.
      ti = star_ti + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < count && tokens_[ti].kind == TKind::AnyRun) ++ti;
  // The name is used up, so tokens other than trailing stars that remain mean failure.
  return ti == count;
}

// Compiles the mask on each call; for many names against one mask, keep a TMask.
bool MatchesFilterMask(std::string_view name, std::string_view mask) {
  return TMask(mask).Matches(name);
}

}  // namespace tw
