#pragma once
// Digests that place change items in the hash tables: SHA-1 of the item key
// as UTF-16LE (so tables written on any platform agree byte for byte) and
// MurmurHash3 x86 32-bit over that digest to pick the first slot.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw {

using TKeyDigest = std::array<uint8_t, 20>;

constexpr uint32_t kSlotHashSeed = 0x9747B28C;

// SHA-1 over the key's UTF-16 code units, little-endian, no terminator or
// byte-order mark.
TKeyDigest KeyDigest(std::string_view key_utf8);

uint32_t MurmurHash3_x86_32(const void* data, size_t len, uint32_t seed);

inline uint32_t SlotHash(const TKeyDigest& d) {
  return MurmurHash3_x86_32(d.data(), d.size(), kSlotHashSeed);
}

}  // namespace tw
