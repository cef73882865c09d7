/*
 * Converts file names between a server's raw bytes and UTF-8 and remembers in which form each
 * non-ASCII path part arrived. FromServer splits a path at "/", decodes each part by itself and
 * records its form; ToServer splits the same way and looks the parts up to choose the bytes to
 * send. Both hold the store's mutex while they use that record, but pure ASCII input returns
 * before the lock. Listings have to pass through FromServer first, or ToServer can only guess.
 */
#include "net/ftp_names.h"

#include <cstdint>

namespace tw {

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Decodes one character at s[i]; false for a malformed sequence.
bool NextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    ++i;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // `min` catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must
  // reach. `i` moves only after this check, so a failure leaves it at the bad character.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// One path part towards the server.
std::string PartToServer(std::string_view part,
                         const std::map<std::string, bool, std::less<>>& seen,
                         bool unknown_as_latin1) {
  if (IsAscii(part)) return std::string(part);
  auto it = seen.find(part);
  std::string latin1;
  bool as_latin1 = it != seen.end() ? it->second : unknown_as_latin1;
  // A part with a character past U+00FF, such as U+20AC, has no Latin-1 form and goes out as it
  // stands, whatever the record or the guess says.
  if (as_latin1 && Utf8ToLatin1(part, latin1)) return latin1;
  return std::string(part);
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  uint32_t cp;
  while (i < s.size())
    if (!NextCodePoint(s, i, cp)) return false;
  return true;
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // The top two bits go into the lead byte and the low six into the second: E9 becomes C3 A9.
      out += char(0xC0 | b >> 6);
      out += char(0x80 | (b & 0x3F));
    }
  }
  return out;
}

bool Utf8ToLatin1(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  uint32_t cp;
  while (i < s.size()) {
    if (!NextCodePoint(s, i, cp) || cp > 0xFF) return false;
    out += char(cp);
  }
  return true;
}

std::shared_ptr<TServerNames> TServerNames::Shared(const std::string& server) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<TServerNames>> stores;
  std::lock_guard<std::mutex> lock(mutex);
  // A server not met before gets a null entry here, filled on the next line. The static map keeps
  // a reference, so a store outlives the connections that use it.
  auto& store = stores[server];
  if (!store) store = std::make_shared<TServerNames>();
  return store;
}

void TServerNames::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  latin1_.clear();
  saw_latin1_ = saw_utf8_ = false;
}

std::string TServerNames::FromServer(const std::string& bytes) {
  if (IsAscii(bytes)) return bytes;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t slash = bytes.find('/', pos);
    std::string_view part =
        std::string_view(bytes).substr(pos, slash == std::string::npos ? slash : slash - pos);
    if (IsAscii(part)) {
      out += part;
    } else {
      bool valid = IsValidUtf8(part);
      (valid ? saw_utf8_ : saw_latin1_) = true;
      // The decoded name is the key because ToServer looks parts up in UTF-8. When one name
      // arrives in both forms, the later one replaces the earlier.
      std::string name = valid ? std::string(part) : Latin1ToUtf8(part);
      // A listing of a huge tree must not grow this without bound; the
      // parts not remembered then go out by the server's usual form.
      if (latin1_.size() < kMaxRemembered || latin1_.count(name)) latin1_[name] = !valid;
      out += name;
    }
    if (slash == std::string::npos) break;
    out += '/';
    pos = slash + 1;
  }
  return out;
}

std::string TServerNames::ToServer(const std::string& path) const {
  if (IsAscii(path)) return path;
  std::lock_guard<std::mutex> lock(mutex_);
  // True as well while no non-ASCII name has been seen, as after Clear; a single Latin-1 name
  // keeps it true however many UTF-8 names follow.
  bool unknown_as_latin1 = saw_latin1_ || !saw_utf8_;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    out += PartToServer(
        std::string_view(path).substr(pos, slash == std::string::npos ? slash : slash - pos),
        latin1_, unknown_as_latin1);
    if (slash == std::string::npos) break;
    out += '/';
    pos = slash + 1;
  }
  return out;
}

}  // namespace tw
