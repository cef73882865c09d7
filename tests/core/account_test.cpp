/*
 * Tests the password cipher against fixed cipher texts and damaged input, then the account store
 * on an accounts.ini in a temporary configuration folder. TAccount and TConfig are single shared
 * instances, so the fixture deletes both before and after a test to keep one test's data out of
 * the next. Reload deletes the store and asks for it again, which shows what reached the file;
 * item and store pointers taken before it no longer hold.
 */
#include "core/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/config.h"
#include "core/ini_file.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Cipher texts made independently with the openssl command line:
//   key = SHA-1(UTF-16LE(key text)) || 00000000,
//   iv  = AES-192-ECB(key, 16 zero bytes),
//   openssl enc -aes-192-cfb8 -K key -iv iv | base64
// over the Windows-1252 bytes of the password (or, for a password
// Windows-1252 cannot hold, EF BB BF followed by its UTF-8 bytes).
constexpr const char* kKeyText = "Tidewell-Key-Text-";

TEST(AccountPasswordTest, MatchesIndependentlyComputedCipherTexts) {
  const struct {
    const char* plain;
    const char* stored;
  } cases[] = {
      {"secret", "ieNWewnb"},
      {"Pässwörd€1", "qvf0SCrbnSxdjQ=="},
      {"пароль", "FZFRYY2I6/99sOnJ3mRX"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // The cipher keeps the length, so the stored size tells the form used: the second password is
    // 10 bytes in Windows-1252 and gives 16 base64 characters, the third is 3 + 12 bytes in the
    // UTF-8 form and gives 20.
    EXPECT_EQ(EncryptAccountPassword(c.plain, kKeyText), c.stored);
    EXPECT_EQ(DecryptAccountPassword(c.stored, kKeyText), c.plain);
  }
}

TEST(AccountPasswordTest, RoundTripsAndRejectsDamagedText) {
  // A Windows-1252 password that happens to begin with the bytes of a UTF-8
  // byte-order mark must not be mistaken for the UTF-8 form.
  for (const std::string plain : {"ï»¿x", "a b\tc", "中é"}) {
    // The first password is EF BB BF 78 in Windows-1252; taken for the UTF-8 form it would come
    // back as x alone.
    EXPECT_EQ(DecryptAccountPassword(EncryptAccountPassword(plain, kKeyText), kKeyText), plain);
  }
  // CFB carries no check of the key, so the test asks only that a wrong key does not give the
  // password.
  EXPECT_NE(DecryptAccountPassword("ieNWewnb", "other-key-"), "secret");
  EXPECT_EQ(DecryptAccountPassword("not base64!", kKeyText), "");
  // Four characters are a valid base64 length, so this text has to be refused for its bad
  // character.
  EXPECT_EQ(DecryptAccountPassword("ab!d", kKeyText), "");
}

TEST(AccountItemTest, DefaultDesc) {
  TAccountItem item;
  item.UserName = "bob";
  item.Address = "server1";
  // A description wins over the anonymous flag, and the flag over user name and address.
  EXPECT_EQ(item.DefaultDesc(), "bob (at) server1");
  item.Anonymous = true;
  EXPECT_EQ(item.DefaultDesc(), "anonymous");
  item.Description = "Backup box";
  EXPECT_EQ(item.DefaultDesc(), "Backup box");
}

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    TAccount::DeleteInstance();
    TConfig::DeleteInstance();
  }
  std::string StoreFile() const { return config_.path() + "accounts.ini"; }
  static TAccount* Reload() {
    TAccount::DeleteInstance();
    return TAccount::GetInstance();
  }

  // Built before SetUp and destroyed after TearDown, so both instances are gone before the folder
  // is.
  test::ScopedConfigDir config_;
};

TEST_F(AccountStoreTest, SavedPasswordSurvivesReloadAndIsNotStoredInClear) {
  TAccount* store = TAccount::GetInstance();
  EXPECT_TRUE(store->Items.empty());
  TAccountItem* item = store->AddUpdateAccount("ftp.example.org", "bob", "Zebra-42", false);
  ASSERT_NE(item, nullptr);
  // Copied, because Reload below destroys the item.
  const std::string id = item->ID;
  EXPECT_GE(std::stoi(id), 1000);
  EXPECT_LE(std::stoi(id), 9998);

  struct stat st {};
  ASSERT_EQ(stat(StoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadAll(StoreFile()).find("Zebra-42"), std::string::npos);

  // Seven key pieces cut from a GUID; the key text joins them with "-".
  TIniFileEx ini(StoreFile());
  const TStringList pieces = ini.ReadStrings("GENERAL", "Passwd");
  ASSERT_EQ(pieces.size(), 7u);
  EXPECT_EQ(pieces[0].size(), 6u);
  EXPECT_EQ(pieces[0][0], '{');
  EXPECT_EQ(pieces[6].size(), 2u);
  EXPECT_EQ(pieces[6].back(), '}');
  std::string key;
  // The last piece gets a "-" after it too: {A and B} would give {A-B}-.
  for (const auto& p : pieces) key += p + "-";
  EXPECT_EQ(DecryptAccountPassword(ini.ReadString(id, "Password", ""), key), "Zebra-42");

  store = Reload();
  ASSERT_EQ(store->Items.size(), 1u);
  EXPECT_TRUE(store->Encrypted());
  EXPECT_EQ(store->GetPassword("FTP.example.org", "BOB"), "Zebra-42");
  EXPECT_EQ(store->FindAccount(id), store->Items[0].get());
  EXPECT_FALSE(store->Items[0]->Anonymous);
}

TEST_F(AccountStoreTest, OlderClearTextStoreIsReadAndFullyEncryptedAtFirstSave) {
  test::WriteAll(StoreFile(),
                 "[1111]\r\nAddress=a.example\r\nUserName=ann\r\nPassword=apple\r\n"
                 "[2222]\r\nAddress=b.example\r\nUserName=ben\r\nPassword=banana\r\n"
                 "Anonymous=0\r\n");
  TAccount* store = TAccount::GetInstance();
  EXPECT_FALSE(store->Encrypted());
  ASSERT_EQ(store->Items.size(), 2u);
  EXPECT_EQ(store->GetPassword("a.example", "ann"), "apple");
  EXPECT_TRUE(store->FindAccount("1111")->Anonymous);  // missing key reads as 1
  EXPECT_FALSE(store->FindAccount("2222")->Anonymous);

  store->FindAccount("2222")->Password = "cherry";
  ASSERT_TRUE(store->Save(store->FindAccount("2222")));
  // Account 2222 alone was changed and passed to Save, yet the clear password of 1111 must leave
  // the file too.
  EXPECT_EQ(test::ReadAll(StoreFile()).find("apple"), std::string::npos);

  store = Reload();
  EXPECT_EQ(store->GetPassword("a.example", "ann"), "apple");
  EXPECT_EQ(store->GetPassword("b.example", "ben"), "cherry");
}

TEST_F(AccountStoreTest, LookupsIgnoreCase) {
  TAccount* store = TAccount::GetInstance();
  store->AddUpdateAccount("Srv.B", "bob", "1", false);
  store->AddUpdateAccount("srv.a", "amy", "2", false);
  TAccountItem* anon = store->AddUpdateAccount("SRV.A", "ignored", "x", true);
  EXPECT_EQ(anon->Password, "anonymous");
  EXPECT_EQ(store->FindAnonymousAccount("srv.a"), anon);

  // Same address and user name in another case is the same account.
  TAccountItem* bob = store->AddUpdateAccount("srv.b", "BOB", "3", false);
  // Three, not four: the second call for bob replaced his password, and the anonymous entry stands
  // beside amy on the same server.
  EXPECT_EQ(store->Items.size(), 3u);
  EXPECT_EQ(store->FindAccount("SRV.B", "Bob"), bob);
  EXPECT_EQ(bob->Password, "3");
  EXPECT_EQ(store->GetPassword("nowhere", "bob"), "");
  EXPECT_EQ(store->FindAccount("nowhere", "bob"), nullptr);

  // srv.a and SRV.A fold into one entry. The order ignores case as well: by bytes, Srv.B would
  // come first, as S is below s.
  EXPECT_EQ(store->GetServerList(), (TStringList{"srv.a", "Srv.B"}));
  EXPECT_EQ(store->GetServerAccounts("SRV.a").size(), 2u);
}

TEST_F(AccountStoreTest, DeleteRemovesSectionAndItem) {
  TAccount* store = TAccount::GetInstance();
  TAccountItem* keep = store->AddUpdateAccount("a", "u1", "p1", false);
  TAccountItem* gone = store->AddUpdateAccount("a", "u2", "p2", false);
  // Taken before Delete, after which the item must not be read.
  const std::string gone_id = gone->ID;
  EXPECT_TRUE(store->Delete(gone));
  EXPECT_FALSE(store->Delete(gone));  // no longer in the list
  EXPECT_EQ(store->Items.size(), 1u);
  EXPECT_EQ(store->Items[0].get(), keep);
  EXPECT_FALSE(TIniFileEx(StoreFile()).SectionExists(gone_id));
  EXPECT_EQ(Reload()->Items.size(), 1u);
}

TEST_F(AccountStoreTest, AddDrawsUnusedIdsWithoutWriting) {
  TAccount* store = TAccount::GetInstance();
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(store->Add()->ID);
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids side by side; unique returns the end only if it found no such pair.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(Reload()->Items.size(), 0u);
}

}  // namespace
}  // namespace tw
