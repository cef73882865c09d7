/*
 * Converts between bytes and padded Base64 with OpenSSL's block calls, which work in groups of
 * three bytes and four characters, so both functions reserve full groups and then cut the result
 * to its real length.
 */
#include "platform/base64.h"

#include <openssl/evp.h>

namespace tw {

std::string Base64Encode(std::string_view bytes) {
  // The extra byte takes the NUL that EVP_EncodeBlock appends: 5 bytes give 8 characters, so 9 are
  // reserved.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    out.clear();
    return false;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  // TQ== decodes to 3 bytes and loses one for each =, leaving 1.
  if (text.back() == '=') --len;
  if (text[text.size() - 2] == '=') --len;
  out.resize(len);
  return true;
}

}  // namespace tw
