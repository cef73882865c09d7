#pragma once
// Secrets at rest (e-mail, proxy, share and key passwords) in a form only
// this machine's installation can read: AES-256-GCM with a random key kept
// in "<config folder>/.keys/machine.key" (folder 0700, file 0600, made on
// first use). Stored form: "TWENC1:" + Base64(nonce | cipher text | tag).
#include <string>
#include <string_view>

namespace tw {

constexpr std::string_view kSecretPrefix = "TWENC1:";

// An empty secret stays empty (no key is made for it). On failure the
// result is empty and *ok false: a secret is never stored in clear.
std::string ProtectSecret(std::string_view plain, const std::string& config_folder,
                          bool* ok = nullptr);
// A value without the prefix is a plain value from an older version and is
// returned as is. A protected value that was altered, cannot be decoded or
// was made with another key gives "" and *ok false.
std::string UnprotectSecret(std::string_view stored, const std::string& config_folder,
                            bool* ok = nullptr);
bool IsProtectedSecret(std::string_view stored);

}  // namespace tw
