/*
 * Turns short secrets into prefixed text and back with AES-256-GCM, under one random key kept in a
 * file below the config folder. Protecting loads the key or creates it on first use, encrypts
 * under a fresh nonce and encodes nonce, cipher text and tag as one blob. Unprotecting reverses
 * this but never creates a key. The key file is the only state shared between calls and processes,
 * so losing or replacing it makes the values stored under it unreadable.
 */
#include "platform/secret.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/paths.h"

namespace tw {

namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// The destructor wipes the key on every return path; OPENSSL_cleanse is used because a plain
// memset before the end of life may be optimized away.
struct TKey {
  unsigned char bytes[kKeyLen];
  ~TKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

std::string KeyFolder(const std::string& config_folder) {
  return IncludeTrailingPathDelimiter(config_folder) + ".keys/";
}

// 1 = read, 0 = no key file, -1 = a key file that is unusable.
int ReadKey(const std::string& key_file, TKey& key) {
  std::string bytes;
  if (!ReadFileBytes(key_file, bytes, 4096)) return errno == ENOENT ? 0 : -1;
  // A file of another length counts as unusable, not missing, so LoadKey does not replace it at
  // once with a new key.
  if (bytes.size() != kKeyLen) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return -1;
  }
  std::copy(bytes.begin(), bytes.end(), key.bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return 1;
}

bool WriteNewKey(int fd) {
  TKey key;
  if (RAND_bytes(key.bytes, kKeyLen) != 1) return false;
  size_t done = 0;
  while (done < kKeyLen) {
    ssize_t n = write(fd, key.bytes + done, kKeyLen - done);
    // An interrupted write is retried, and a partial one continues at the first unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // Flushed before the caller links the file, so the final name does not appear ahead of its
  // contents.
  return fsync(fd) == 0;
}

// Loads the installation's key, making it on first use. Processes that start
// at the same time must end up with one key: the new key is written complete
// under a private name and then linked to the final name, which fails for
// all but the first.
bool LoadKey(const std::string& config_folder, bool create, TKey& key) {
  const std::string folder = KeyFolder(config_folder);
  const std::string key_file = folder + "machine.key";
  int rc = ReadKey(key_file, key);
  // Only a missing key leads on to creation. An unusable one fails here, because a new key could
  // not open the secrets already stored.
  if (rc != 0 || !create) return rc == 1;
  if (!ForceDirectories(folder)) return false;
  if (chmod(folder.c_str(), 0700) != 0) return false;
  std::string tmp = folder + "machine.key.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool written = WriteNewKey(fd);
  // close stands first so that it runs even when writing failed.
  written = close(fd) == 0 && written;
  if (!written) {
    unlink(tmp.c_str());
    return false;
  }
  // EEXIST means another process won; its key is used and ours is dropped.
  if (link(tmp.c_str(), key_file.c_str()) != 0 && errno != EEXIST) {
    // File systems without hard links (FAT on a portable drive): exclusive
    // create of the final name; a loser may briefly see a short file.
    int efd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (efd >= 0) {
      bool ok = WriteNewKey(efd);
      ok = close(efd) == 0 && ok;
      if (!ok) unlink(key_file.c_str());
    }
  }
  unlink(tmp.c_str());
  // The key is read back even by its creator, so winner and losers use the same bytes. Retries
  // last about half a second (50 times 10 ms).
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = ReadKey(key_file, key);
    if (rc == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string Failed(bool* ok) {
  if (ok) *ok = false;
  return {};
}

}  // namespace

bool IsProtectedSecret(std::string_view stored) {
  return stored.substr(0, kSecretPrefix.size()) == kSecretPrefix;
}

std::string ProtectSecret(std::string_view plain, const std::string& config_folder, bool* ok) {
  if (ok) *ok = true;
  if (plain.empty()) return {};
  TKey key;
  if (!LoadKey(config_folder, true, key)) return Failed(ok);
  // A 5-byte secret gives 12 + 5 + 16 = 33 bytes, since GCM adds no padding.
  std::string blob(kNonceLen + plain.size() + kTagLen, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  auto* cipher = nonce + kNonceLen;
  // A nonce must not repeat under the same key, so each call draws a new one; equal secrets
  // therefore give different stored texts.
  if (RAND_bytes(nonce, kNonceLen) != 1) return Failed(ok);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &fin) != 1 ||
      static_cast<size_t>(len + fin) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, cipher + plain.size()) != 1)
    return Failed(ok);
  return std::string(kSecretPrefix) + Base64Encode(blob);
}

std::string UnprotectSecret(std::string_view stored, const std::string& config_folder, bool* ok) {
  if (ok) *ok = true;
  if (!IsProtectedSecret(stored)) return std::string(stored);
  std::string blob;
  // The length check also keeps cipher_len below from wrapping around; exactly 28 bytes would mean
  // empty cipher text.
  if (!Base64Decode(stored.substr(kSecretPrefix.size()), blob) || blob.size() < kNonceLen + kTagLen)
    return Failed(ok);
  TKey key;
  if (!LoadKey(config_folder, false, key)) return Failed(ok);
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  const auto* cipher = nonce + kNonceLen;
  const size_t cipher_len = blob.size() - kNonceLen - kTagLen;
  std::string plain(cipher_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The tag is compared only in the final step, so it must be set before that. Until then the
  // output is unverified, hence the wipe on failure.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                          const_cast<unsigned char*>(cipher + cipher_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Failed(ok);
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

}  // namespace tw
