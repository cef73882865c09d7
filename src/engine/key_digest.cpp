#include "engine/key_digest.h"

// The low-level SHA-1 calls are deprecated in OpenSSL 3 but remain the only
// ones without a provider dispatch per call, and their context is a plain
// struct: the prefix states below are copies of it, which EVP contexts
// cannot be made cheaply.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/str_utils.h"

namespace tw {

namespace {

inline uint32_t Rotl32(uint32_t x, int r) {
  return (x << r) | (x >> (32 - r));
}

// A run looks items up in listing order, so a key nearly always begins as
// the one before it did (the folder, and for the remote half the same
// root). Each thread keeps the state after every whole 64-byte block of its
// last key, and a new key is hashed only from the first block in which the
// two differ. Blocks past kCachedBlocks are always hashed.
struct TPrefixStates {
  static constexpr size_t kCachedBlocks = 16;
  std::string units;                 // the last key as UTF-16LE
  std::string next_units;            // buffer for the key being hashed
  SHA_CTX after[kCachedBlocks + 1];  // after[k]: the state after k blocks
  size_t valid = 0;                  // after[0..valid] describe `units`
  TPrefixStates() {
    SHA1_Init(&after[0]);
    units.reserve(512);
    next_units.reserve(512);
  }
};

// Keys are nearly always ASCII: widening them in a reused buffer costs no
// allocation; anything else goes through the text codec.
void ToUtf16Le(std::string_view key_utf8, std::string& out) {
  if (std::any_of(key_utf8.begin(), key_utf8.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out = EncodeUtf16Le(key_utf8);
    return;
  }
  out.resize(key_utf8.size() * 2);
  char* p = out.data();
  for (char c : key_utf8) {
    *p++ = c;
    *p++ = '\0';
  }
}

}  // namespace

TKeyDigest KeyDigest(std::string_view key_utf8) {
  thread_local TPrefixStates cache;
  std::string& units = cache.next_units;
  ToUtf16Le(key_utf8, units);
  const size_t same = static_cast<size_t>(
      std::mismatch(units.begin(), units.end(), cache.units.begin(), cache.units.end()).first -
      units.begin());
  size_t block = std::min(same / SHA_CBLOCK, cache.valid);
  SHA_CTX ctx = cache.after[block];
  const size_t whole = units.size() / SHA_CBLOCK;
  const auto* bytes = reinterpret_cast<const unsigned char*>(units.data());
  for (; block < whole; ++block) {
    SHA1_Update(&ctx, bytes + block * SHA_CBLOCK, SHA_CBLOCK);
    if (block + 1 <= TPrefixStates::kCachedBlocks) cache.after[block + 1] = ctx;
  }
  SHA1_Update(&ctx, bytes + whole * SHA_CBLOCK, units.size() - whole * SHA_CBLOCK);
  TKeyDigest d{};
  SHA1_Final(d.data(), &ctx);
  cache.valid = std::min(whole, TPrefixStates::kCachedBlocks);
  cache.units.swap(units);
  return d;
}
uint32_t MurmurHash3_x86_32(const void* data, size_t len, uint32_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const size_t nblocks = len / 4;
  const uint32_t c1 = 0xCC9E2D51;
  const uint32_t c2 = 0x1B873593;
  uint32_t h = seed;
  for (size_t i = 0; i < nblocks; ++i) {
    uint32_t k = static_cast<uint32_t>(p[i * 4]) | static_cast<uint32_t>(p[i * 4 + 1]) << 8 |
                 static_cast<uint32_t>(p[i * 4 + 2]) << 16 |
                 static_cast<uint32_t>(p[i * 4 + 3]) << 24;
    k *= c1;
    k = Rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = Rotl32(h, 13);
    h = h * 5 + 0xE6546B64;
  }
  const uint8_t* tail = p + nblocks * 4;
  uint32_t k = 0;
  switch (len & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = Rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85EBCA6B;
  h ^= h >> 13;
  h *= 0xC2B2AE35;
  h ^= h >> 16;
  return h;
}

}  // namespace tw
