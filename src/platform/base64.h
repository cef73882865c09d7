#pragma once
// Base64 (RFC 4648, with padding) through OpenSSL, for stored secrets, key
// files, proxy and mail headers.
#include <string>
#include <string_view>

namespace tw {

std::string Base64Encode(std::string_view bytes);
// False for text that is not padded Base64 (a length that is not a multiple
// of 4, or a character outside the alphabet). Empty text is empty bytes.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace tw
