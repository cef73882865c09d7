/*
 * Handles UTF-8 text as plain bytes: ASCII-only case folding and matching, trimming, splitting,
 * replacing, integer parsing and conversion to and from UTF-16. The case-blind searches build on
 * SameText, and the number readers share ParseInt, which trims first. Text conversion rests on
 * DecodeUtf8At, which reports a bad byte as length 0 so that callers can fall back to the Latin-1
 * character of that value instead of failing. No state is kept between calls; sizes and positions
 * are byte counts, not characters.
 */
#include "core/str_utils.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace tw {

// Folds A-Z only, whatever the locale. Bytes from 0x80 up pass unchanged, so multi-byte UTF-8
// sequences survive, but accented letters that differ in case stay different.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}
static char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = LowerAscii(c);
  return r;
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = UpperAscii(c);
  return r;
}

// Folding never changes a length, so a size mismatch settles the answer before any byte is
// compared.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned bytes make non-ASCII text sort after ASCII; as signed chars, values from 0x80 up
    // could come out negative and sort first. Letters compare in lower case, so "_" (0x5F) sorts
    // before "A" (taken as 0x61).
    unsigned char x = LowerAscii(a[i]), y = LowerAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With the common part equal, the shorter text goes first: "ab" against "ABC" gives -1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view suffix, std::string_view s) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

// Byte offset of the first match ignoring ASCII case, or npos. An empty sub matches at 0, even in
// an empty s.
size_t PosText(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  if (sub.size() > s.size()) return std::string_view::npos;
  for (size_t i = 0; i + sub.size() <= s.size(); ++i)
    if (SameText(s.substr(i, sub.size()), sub)) return i;
  return std::string_view::npos;
}

// Takes the text first and the part to find second, the reverse of PosText.
bool ContainsText(std::string_view s, std::string_view sub) {
  return PosText(sub, s) != std::string_view::npos;
}

// Counts control characters, NUL included, as blanks along with the space. Without the unsigned
// cast, UTF-8 bytes could be negative where char is signed and would be trimmed away.
static bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(std::string_view s) {
  // The temporary string from TrimLeft lives until the full expression ends, so the view TrimRight
  // takes of it stays valid.
  return TrimRight(TrimLeft(s));
}

std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

// Each character of delims separates on its own. Empty parts are kept, so the result has one part
// more than there are delimiters: "a;;b" on ";" gives "a", "", "b", and an empty s gives one empty
// part.
TStringList SplitString(std::string_view s, std::string_view delims) {
  TStringList out;
  size_t start = 0;
  // Runs one step past the end so that the last part is flushed by the same branch as the others.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || delims.find(s[i]) != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string JoinStrings(const TStringList& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would be found at pos each time without moving it on, and the loop would never
  // end.
  if (from.empty()) return std::string(s);
  std::string r;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    r.append(s.substr(pos, hit - pos));
    r.append(to);
    // Continues behind the match in the source, so inserted text is never searched again: "aaa"
    // with "aa" to "b" gives "ba".
    pos = hit + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

std::string ReplaceText(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string r;
  size_t pos = 0;
  for (;;) {
    // The hit is relative to pos because the search runs on the rest of the text; hence pos grows
    // by hit here, where ReplaceAll assigns it.
    size_t hit = PosText(from, s.substr(pos));
    if (hit == std::string_view::npos) break;
    r.append(s.substr(pos, hit));
    r.append(to);
    pos += hit + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

template <typename T>
static bool ParseInt(std::string_view s, T& out) {
  // v is a view into t, so t has to stay alive and unchanged until parsing ends. The out parameter
  // is written only on success.
  std::string t = Trim(s);
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // The sign comes before the base prefix: "-$10" reads as -16. A prefix with no digits behind it
  // fails at the empty check.
  if (!v.empty() && v[0] == '$') {
    base = 16;
    v.remove_prefix(1);
  } else if (v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty()) return false;
  // Parse as unsigned magnitude so that the most negative value fits.
  unsigned long long mag = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  // Requires the whole text to be consumed, so "12a" fails, as does a number too large for 64
  // bits.
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return false;
  using L = std::numeric_limits<T>;
  if (neg) {
    if (mag > static_cast<unsigned long long>(L::max()) + 1ULL) return false;
    // The lowest value has no positive counterpart in T: for 32 bits, 2147483648 cannot be cast
    // and then negated, so it is returned directly.
    out = mag == static_cast<unsigned long long>(L::max()) + 1ULL ? L::min() : -static_cast<T>(mag);
  } else {
    // For a 32-bit target "$FFFFFFFF" gives -1, while a 64-bit target gets 4294967295. Decimal
    // 4294967295 is refused for 32 bits by the range check below.
    if (base == 16 && sizeof(T) == 4 && mag <= 0xFFFFFFFFULL) {
      // Hexadecimal texts address the full 32-bit pattern, as Delphi reads them.
      out = static_cast<T>(static_cast<uint32_t>(mag));
      return true;
    }
    if (mag > static_cast<unsigned long long>(L::max())) return false;
    out = static_cast<T>(mag);
  }
  return true;
}

bool TryStrToInt(std::string_view s, int32_t& out) {
  return ParseInt(s, out);
}
bool TryStrToInt64(std::string_view s, int64_t& out) {
  return ParseInt(s, out);
}

// Text that is malformed, empty or out of range gives def.
int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v;
  return ParseInt(s, v) ? v : def;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
  int64_t v;
  return ParseInt(s, v) ? v : def;
}

std::string IntToStr(int64_t v) {
  return std::to_string(v);
}

// Does no validity check; callers pass code points that are neither surrogates nor above 0x10FFFF.
// Example: 0xE9 becomes C3 A9.
static void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
static size_t DecodeUtf8At(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = s[i];
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. On a 0 return cp may hold a partial
  // value, so callers must set or ignore it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // The minimum per length rejects overlong forms: C0 80 would decode to 0, below 0x80. Surrogate
  // values are refused too, since they are not characters in UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUtf8At(s, i, cp);
    if (n == 0) {
      // Consumes just one byte, so decoding resumes at the next one and a valid sequence after a
      // bad byte is still read.
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
    }
    if (cp >= 0x10000) {
      // Example: 0x1F600 less 0x10000 is 0xF600; its top ten bits 0x3D give D83D and its low ten
      // bits 0x200 give DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The pair used two units, so the second is skipped here; a surrogate without its partner
      // becomes U+FFFD below.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

static std::u16string BytesToU16(std::string_view b, bool big_endian) {
  std::u16string u;
  u.reserve(b.size() / 2);
  // Pairs bytes explicitly, so the result does not depend on the machine's byte order. An odd last
  // byte is dropped.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    unsigned char lo = b[i], hi = b[i + 1];
    if (big_endian) std::swap(lo, hi);
    u += char16_t(lo | (hi << 8));
  }
  return u;
}

// A byte order mark selects the encoding and is removed. Text without one is taken as UTF-8, byte
// by byte where that fails: a lone E9 becomes C3 A9.
std::string DecodeTextFile(std::string_view bytes) {
  if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE)
    return Utf16ToUtf8(BytesToU16(bytes.substr(2), false));
  if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFE && (unsigned char)bytes[1] == 0xFF)
    return Utf16ToUtf8(BytesToU16(bytes.substr(2), true));
  if (bytes.size() >= 3 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
      (unsigned char)bytes[2] == 0xBF)
    bytes.remove_prefix(3);
  // Normalise to valid UTF-8 (older ANSI bytes become Latin-1 characters).
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t n = DecodeUtf8At(bytes, i, cp);
    if (n == 0) {
      AppendUtf8(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Writes the low byte first on any machine and adds no byte order mark.
std::string EncodeUtf16Le(std::string_view utf8) {
  std::u16string u = Utf8ToUtf16(utf8);
  std::string out;
  out.resize(u.size() * 2);
  for (size_t i = 0; i < u.size(); ++i) {
    out[2 * i] = char(u[i] & 0xFF);
    out[2 * i + 1] = char(u[i] >> 8);
  }
  return out;
}

std::string EncodeUtf16LeBom(std::string_view utf8) {
  return std::string("\xFF\xFE", 2) + EncodeUtf16Le(utf8);
}

// Replaces control characters with a visible "\x" and two hex digits: a line feed becomes "\x0A".
// Backslashes already in the text are copied as they are.
std::string EscapeControlChars(std::string_view text, bool keep_tabs) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned v) {
    out += "\\x";
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(keep_tabs && c == '\t')) || c == 0x7F)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8At(text, i, cp);
    // A byte that is not UTF-8 reads as the Latin-1 character of its value
    // wherever the text is converted, so 0x80-0x9F alone is a C1 control too.
    if (n == 0) cp = c;
    // The C1 range fits two hex digits, so the sequence C2 85 and a lone byte 85 both come out as
    // "\x85". Other invalid bytes are copied unchanged.
    if (cp >= 0x80 && cp <= 0x9F)
      escape(static_cast<unsigned>(cp));
    else
      out.append(text.substr(i, n == 0 ? 1 : n));
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace tw
