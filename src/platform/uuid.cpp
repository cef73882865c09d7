#include "platform/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

namespace tw {

std::string NewGuidText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Identifiers need uniqueness, not secrecy; the kernel source will do.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[40];
  std::snprintf(out, sizeof out,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

}  // namespace tw
