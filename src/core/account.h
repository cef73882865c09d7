#pragma once
// Saved server accounts: every address and user name pair with its password,
// in "accounts.ini" of the configuration folder. Profiles name only the
// address and user name; the password comes from here when connecting.
//
// The store keeps the format older installations wrote: the key pieces
// "Passwd0".."Passwd6" in section GENERAL and, per account, the password
// encrypted with AES-192 in 8-bit CFB mode under a key derived from those
// pieces. The file is created readable by its owner only, since the pieces
// that make the key lie beside the cipher texts.
#include <memory>
#include <string>
#include <vector>

#include "core/str_utils.h"

namespace tw {

class TIniFileEx;

struct TAccountItem {
  std::string Address;
  std::string UserName;  // "anonymous" for anonymous accounts
  std::string Password;  // clear text while loaded
  std::string ID;        // four digits, also the section name
  std::string Description;
  bool Anonymous = false;

  // Description, else "anonymous", else user " (at) " address.
  std::string DefaultDesc() const;
};

// Password <-> stored text with a key text (the joined key pieces). An
// empty password is stored empty. Exposed for the tests of the stored form.
//
// The stored bytes are the Windows-1252 form of the password, as older
// versions wrote them. A password with a character Windows-1252 lacks is
// stored as UTF-8 behind a UTF-8 byte-order mark instead, so it survives the
// round trip; decryption tells the two forms apart by that mark.
std::string EncryptAccountPassword(const std::string& password, const std::string& key_text);
// Text that is not Base64 gives "".
std::string DecryptAccountPassword(const std::string& stored, const std::string& key_text);

class TAccount {
 public:
  // The store of the configuration folder, loaded on first use.
  static TAccount* GetInstance();
  static void DeleteInstance();

  void Load();
  // New account with a fresh ID, appended; nothing is written.
  TAccountItem* Add();
  // Writes the account's section and the key pieces at once. The first save
  // into a store of clear-text passwords encrypts every account, since the
  // store is read as encrypted from then on.
  bool Save(TAccountItem* item);
  // Removes the section from the file and frees the account.
  bool Delete(TAccountItem* item);

  TAccountItem* FindAccount(const std::string& address, const std::string& user_name) const;
  TAccountItem* FindAccount(const std::string& id) const;
  TAccountItem* FindAnonymousAccount(const std::string& address) const;
  std::string GetPassword(const std::string& address, const std::string& user_name) const;
  // Distinct addresses (case ignored), sorted.
  TStringList GetServerList() const;
  std::vector<TAccountItem*> GetServerAccounts(const std::string& address) const;
  TAccountItem* AddUpdateAccount(const std::string& address, const std::string& user_name,
                                 const std::string& password, bool anonymous);

  std::string FileName() const;
  bool Encrypted() const { return FEncrypted; }

  std::vector<std::unique_ptr<TAccountItem>> Items;

 private:
  TAccount() = default;
  void MakeKeyPieces();
  void WriteItem(TIniFileEx& ini, const TAccountItem& item) const;

  bool FEncrypted = false;
  std::string FPasswordKey;
  TStringList FPasswds;
};

}  // namespace tw
