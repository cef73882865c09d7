#include "engine/key_digest.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/str_utils.h"

namespace tw {

namespace {

// Fetching the algorithm costs more than hashing a short key, so every
// thread keeps one prepared context.
struct TSha1Context {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  TSha1Context() {
    md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ctx = EVP_MD_CTX_new();
    if (!md || !ctx) throw std::runtime_error("SHA-1 is not available");
  }
  ~TSha1Context() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

inline uint32_t Rotl32(uint32_t x, int r) {
  return (x << r) | (x >> (32 - r));
}

}  // namespace

TKeyDigest KeyDigest(std::string_view key_utf8) {
  thread_local TSha1Context sha;
  // Keys are nearly always ASCII: widening them in a reused buffer avoids
  // two allocations per lookup; anything else goes through the text codec.
  thread_local std::string bytes;
  bool ascii = true;
  for (char c : key_utf8)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    bytes.resize(key_utf8.size() * 2);
    for (size_t i = 0; i < key_utf8.size(); ++i) {
      bytes[2 * i] = key_utf8[i];
      bytes[2 * i + 1] = '\0';
    }
  } else {
    bytes = EncodeUtf16Le(key_utf8);
  }
  TKeyDigest d{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(sha.ctx, sha.md, nullptr) != 1 ||
      EVP_DigestUpdate(sha.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(sha.ctx, d.data(), &len) != 1 || len != d.size())
    throw std::runtime_error("SHA-1 of an item key failed");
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
