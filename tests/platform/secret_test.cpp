/*
 * Passes secrets through ProtectSecret and UnprotectSecret and checks how the key behind them is
 * kept. Stored values start with a fixed prefix and can be read back only with the key file in the
 * same configuration folder, which the first protected value creates and later ones reuse. Failure
 * is reported through the ok flag together with an empty text, so the text alone does not tell a
 * failure from an empty secret.
 */
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tw {
namespace {

// Returns 0 if the path cannot be read, which matches none of the modes expected below.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Secret, RoundTripWithoutClearText) {
  test::TempDir cfg;
  const std::string plains[] = {"p", "pässwörd", "pässwörd €", std::string(1000, 'z'),
                                std::string("a\0b", 3)};
  for (const auto& plain : plains) {
    bool ok = false;
    const std::string stored = ProtectSecret(plain, cfg.path(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(IsProtectedSecret(stored));
    // A value of up to three bytes, such as "p", could turn up in the stored text by chance, so
    // only longer ones are searched for.
    if (plain.size() > 3) {
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    // A fresh nonce each time: equal passwords do not look equal on disk.
    EXPECT_NE(ProtectSecret(plain, cfg.path()), stored);
    EXPECT_EQ(UnprotectSecret(stored, cfg.path(), &ok), plain);
    EXPECT_TRUE(ok);
  }
}

TEST(Secret, EmptyAndOlderPlainValues) {
  test::TempDir cfg;
  bool ok = false;
  // An empty secret stays empty and, as the last check shows, does not create a key either.
  EXPECT_EQ(ProtectSecret("", cfg.path(), &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(IsProtectedSecret("secret"));
  // A value without the prefix counts as clear text and comes back unchanged, with success.
  EXPECT_EQ(UnprotectSecret("secret", cfg.path(), &ok), "secret");
  EXPECT_TRUE(ok);
  EXPECT_EQ(UnprotectSecret("", cfg.path(), &ok), "");
  EXPECT_TRUE(ok);
  // Reading makes no key.
  EXPECT_FALSE(std::ifstream(cfg.file(".keys/machine.key")).good());
}

TEST(Secret, AlteredOrForeignValuesFail) {
  test::TempDir cfg, other;
  const std::string stored = ProtectSecret("hunter2", cfg.path());
  ASSERT_TRUE(IsProtectedSecret(stored));
  std::string flipped = stored;
  char& c = flipped[kSecretPrefix.size() + 20];
  // Swaps one letter for another, so length and alphabet stay valid and only a check of the
  // content can notice the change.
  c = c == 'A' ? 'B' : 'A';
  const std::string bad[] = {
      flipped,
      stored.substr(0, stored.size() - 4),
      std::string(kSecretPrefix),
      std::string(kSecretPrefix) + "@@@@",
      std::string(kSecretPrefix) + "AAAA",
  };
  for (const auto& b : bad) {
    bool ok = true;
    EXPECT_EQ(UnprotectSecret(b, cfg.path(), &ok), "") << b;
    EXPECT_FALSE(ok) << b;
  }
  // Gives the other folder a key, so that the next read fails because of a wrong key and not a
  // missing one.
  ProtectSecret("x", other.path());  // another installation's key
  bool ok = true;
  EXPECT_EQ(UnprotectSecret(stored, other.path(), &ok), "");
  EXPECT_FALSE(ok);
}

TEST(Secret, KeyFileIsPrivateAndKept) {
  test::TempDir cfg;
  const std::string stored = ProtectSecret("a", cfg.path());
  const std::string key_file = cfg.file(".keys/machine.key");
  EXPECT_EQ(ModeOf(cfg.file(".keys")), 0700u);
  EXPECT_EQ(ModeOf(key_file), 0600u);
  const std::string key = test::ReadAll(key_file);
  EXPECT_EQ(key.size(), 32u);
  ProtectSecret("b", cfg.path());
  EXPECT_EQ(test::ReadAll(key_file), key);
  // A damaged key is never replaced, which would lose every stored secret.
  test::WriteAll(key_file, "short");
  bool ok = true;
  EXPECT_EQ(ProtectSecret("c", cfg.path(), &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(test::ReadAll(key_file), "short");
}

TEST(Secret, ProcessesStartingTogetherShareOneKey) {
  test::TempDir cfg, out;
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    // Six processes race to create the key in one empty folder.
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = false;
      std::string s = ProtectSecret("pw" + std::to_string(i), cfg.path(), &ok);
      test::WriteAll(out.file(std::to_string(i)), s);
      // Ends the child here, without running exit handlers or flushing buffers copied from the
      // parent.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int i = 0; i < 6; ++i) {
    bool ok = false;
    // Had two children used different keys, the secret made with the key that was not kept would
    // fail here.
    EXPECT_EQ(UnprotectSecret(test::ReadAll(out.file(std::to_string(i))), cfg.path(), &ok),
              "pw" + std::to_string(i));
    EXPECT_TRUE(ok);
  }
}

}  // namespace
}  // namespace tw
