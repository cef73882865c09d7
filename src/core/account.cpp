/*
 * Holds the server accounts in memory and mirrors them to accounts.ini, with passwords in clear
 * text on the memory side and encrypted on the file side. Load joins the key pieces found in the
 * file into one key text and decrypts with it; a file without pieces counts as clear text and gets
 * new pieces, which reach the disk with the first successful Save. Lookups work on the loaded
 * Items, while Save and Delete open the file again for their own change. Pointers handed out
 * belong to the store and dangle after Load, DeleteInstance or a Delete of that account.
 */
#include "core/account.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "core/config.h"
#include "core/debug.h"
#include "core/ini_file.h"
#include "platform/base64.h"
#include "platform/uuid.h"

namespace tw {

namespace {

constexpr const char* kGeneral = "GENERAL";
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";
constexpr size_t kKeyPieceCount = 7;
constexpr size_t kKeyPieceLength = 6;

// Guards the creation and deletion of the instance, not its items: callers that share the store
// between threads get no protection for Items from it.
std::mutex g_instance_mu;
TAccount* g_instance = nullptr;

// Windows-1252 bytes 0x80..0x9F; the five unassigned bytes map to the C1
// control of the same value, as Windows converts them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Codes below 0x80 and from 0xA0 to 0xFF keep their value; the rest must be found in the table,
// where the index gives the byte. The euro sign U+20AC is entry 0 and becomes 0x80. False means
// the character has no byte, which also holds for both halves of a surrogate pair.
bool ToCp1252(char16_t c, unsigned char& out) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    out = static_cast<unsigned char>(c);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) {
      out = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::string PasswordToStoredBytes(const std::string& password) {
  std::string bytes;
  bool representable = true;
  for (char16_t c : Utf8ToUtf16(password)) {
    unsigned char b;
    if (!ToCp1252(c, b)) {
      representable = false;
      break;
    }
    bytes.push_back(static_cast<char>(b));
  }
  // A password whose single-byte form happens to start with EF BB BF would be taken for the marked
  // UTF-8 form when read back, so it is stored behind a mark of its own.
  if (representable && bytes.rfind(kUtf8Bom, 0) != 0) return bytes;
  return kUtf8Bom + password;
}

// Reverses PasswordToStoredBytes: the three mark bytes are cut off and the rest is UTF-8 already,
// while unmarked bytes go through the table. Byte 0x80 gives U+20AC, and 0xE9 stays U+00E9.
std::string StoredBytesToPassword(const std::string& bytes) {
  if (bytes.rfind(kUtf8Bom, 0) == 0) return bytes.substr(3);
  std::u16string text;
  for (unsigned char b : bytes)
    text.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  return Utf16ToUtf8(text);
}

struct TPasswordCipher {
  unsigned char key[24] = {};
  unsigned char iv[16] = {};
  bool ok = false;
};

// Key: SHA-1 of the key text's UTF-16LE bytes, padded with zeros to 192
// bits. IV: the zero block encrypted under that key.
TPasswordCipher MakeCipher(const std::string& key_text) {
  TPasswordCipher c;
  const std::string utf16 = EncodeUtf16Le(key_text);
  // SHA-1 fills 20 of the 24 key bytes; the last four keep the zeros from the initializer, and
  // stored passwords depend on that padding.
  SHA1(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), c.key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return c;
  const unsigned char zero[16] = {};
  int len = 0;
  c.ok = EVP_EncryptInit_ex(ctx, EVP_aes_192_ecb(), nullptr, c.key, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
         EVP_EncryptUpdate(ctx, c.iv, &len, zero, sizeof zero) == 1 && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  return c;
}

// Runs both directions, since they differ only in the encrypt flag. CFB8 works byte by byte, so
// the result is as long as the input and needs no padding. On failure out is left empty.
bool RunCfb8(const std::string& key_text, const std::string& in, bool encrypt, std::string& out) {
  const TPasswordCipher c = MakeCipher(key_text);
  if (!c.ok) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // The spare block is room for the cipher calls; the resize below cuts the buffer to the bytes
  // really written.
  out.assign(in.size() + 16, '\0');
  int len = 0, fin = 0;
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_192_cfb8(), nullptr, c.key, c.iv, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(len + fin) : 0);
  return ok;
}

}  // namespace

std::string EncryptAccountPassword(const std::string& password, const std::string& key_text) {
  if (password.empty()) return "";
  std::string cipher;
  if (!RunCfb8(key_text, PasswordToStoredBytes(password), true, cipher)) {
    DebugLog("Cannot encrypt an account password");
    return "";
  }
  return Base64Encode(cipher);
}

// An empty result stands for an empty password, text that is not Base64 and a cipher failure
// alike, so callers cannot tell these apart.
std::string DecryptAccountPassword(const std::string& stored, const std::string& key_text) {
  std::string cipher, plain;
  if (stored.empty() || !Base64Decode(Trim(stored), cipher)) return "";
  if (!RunCfb8(key_text, cipher, false, plain)) return "";
  return StoredBytesToPassword(plain);
}

std::string TAccountItem::DefaultDesc() const {
  if (!Description.empty()) return Description;
  if (Anonymous) return "anonymous";
  return UserName + " (at) " + Address;
}

TAccount* TAccount::GetInstance() {
  // The lock is held through Load, so a second thread asking at the same time waits for a filled
  // store instead of seeing an empty one.
  std::lock_guard<std::mutex> lock(g_instance_mu);
  if (!g_instance) {
    g_instance = new TAccount();
    g_instance->Load();
  }
  return g_instance;
}

void TAccount::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mu);
  delete g_instance;
  g_instance = nullptr;
}

std::string TAccount::FileName() const {
  // The name is appended directly, so the folder has to end with its separator.
  return TConfig::GetInstance()->ConfigFolder() + "accounts.ini";
}

// Cuts a new GUID text into seven pieces of six characters. The seventh starts at 36, so a
// 38-character text leaves two characters for it and a 36-character text leaves it empty.
void TAccount::MakeKeyPieces() {
  const std::string guid = NewGuidText();
  FPasswds.clear();
  for (size_t i = 0; i < kKeyPieceCount; ++i) {
    const size_t start = i * kKeyPieceLength;
    FPasswds.push_back(start < guid.size() ? guid.substr(start, kKeyPieceLength) : "");
  }
}

void TAccount::Load() {
  Items.clear();
  TIniFileEx ini(FileName(), 0600);
  FPasswds = ini.ReadStrings(kGeneral, "Passwd");
  FEncrypted = !FPasswds.empty();
  if (!FEncrypted) MakeKeyPieces();
  FPasswordKey.clear();
  // A dash follows every piece, the last one included: pieces "ab" and "cd" give "ab-cd-".
  // Changing this would change the key and make the stored passwords unreadable.
  for (const std::string& piece : FPasswds) FPasswordKey += piece + "-";

  for (const std::string& section : ini.ReadSections()) {
    if (SameText(section, kGeneral)) continue;
    auto item = std::make_unique<TAccountItem>();
    item->ID = section;
    item->Address = ini.ReadString(section, "Address", "");
    item->UserName = ini.ReadString(section, "UserName", "");
    item->Password = ini.ReadString(section, "Password", "");
    if (FEncrypted) item->Password = DecryptAccountPassword(item->Password, FPasswordKey);
    item->Description = ini.ReadString(section, "Desc", "");
    // An entry without this key loads as anonymous, although a newly constructed item starts with
    // false.
    item->Anonymous = ini.ReadBool(section, "Anonymous", true);
    Items.push_back(std::move(item));
  }
}

TAccountItem* TAccount::Add() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(1000, 9998);
  std::string id;
  do {
    // The ID becomes the section name in the file, so one already taken by a loaded account is
    // drawn again.
    id = IntToStr(dist(rng));
  } while (FindAccount(id));
  auto item = std::make_unique<TAccountItem>();
  item->ID = id;
  Items.push_back(std::move(item));
  // Items holds pointers, so this address stays valid when later additions make the vector grow.
  return Items.back().get();
}

void TAccount::WriteItem(TIniFileEx& ini, const TAccountItem& item) const {
  ini.WriteString(item.ID, "Address", item.Address);
  ini.WriteString(item.ID, "UserName", item.UserName);
  ini.WriteString(item.ID, "Password", EncryptAccountPassword(item.Password, FPasswordKey));
  ini.WriteString(item.ID, "Desc", item.Description);
  ini.WriteBool(item.ID, "Anonymous", item.Anonymous);
}

bool TAccount::Save(TAccountItem* item) {
  if (!item) return false;
  TIniFileEx ini(FileName(), 0600);
  if (!FEncrypted) {
    // Left in clear text, the other accounts would be "decrypted" into
    // garbage by the next load.
    for (const auto& other : Items)
      if (other.get() != item && ini.SectionExists(other->ID)) WriteItem(ini, *other);
  }
  WriteItem(ini, *item);
  ini.WriteStrings(kGeneral, "Passwd", FPasswds);
  if (!ini.UpdateFile()) {
    DebugLog("Cannot save accounts.ini: " + ini.LastError());
    return false;
  }
  // Set only once the file is written. After a failed first save the flag stays false, and the
  // next attempt encrypts the other accounts again.
  FEncrypted = true;
  return true;
}

// Matches by pointer identity, so null or a pointer from elsewhere returns false without being
// dereferenced. After a match the account is freed even when the file update fails, so the pointer
// must not be used after either result.
bool TAccount::Delete(TAccountItem* item) {
  auto it =
      std::find_if(Items.begin(), Items.end(), [&](const auto& p) { return p.get() == item; });
  if (it == Items.end()) return false;
  TIniFileEx ini(FileName(), 0600);
  ini.EraseSection(item->ID);
  const bool ok = ini.UpdateFile();
  if (!ok) DebugLog("Cannot update accounts.ini: " + ini.LastError());
  Items.erase(it);
  return ok;
}

// Ignores case in both parts and returns the first match in Items order, or null.
TAccountItem* TAccount::FindAccount(const std::string& address,
                                    const std::string& user_name) const {
  for (const auto& item : Items)
    if (SameText(item->Address, address) && SameText(item->UserName, user_name)) return item.get();
  return nullptr;
}

TAccountItem* TAccount::FindAccount(const std::string& id) const {
  for (const auto& item : Items)
    if (item->ID == id) return item.get();
  return nullptr;
}

TAccountItem* TAccount::FindAnonymousAccount(const std::string& address) const {
  for (const auto& item : Items)
    if (item->Anonymous && SameText(item->Address, address)) return item.get();
  return nullptr;
}

std::string TAccount::GetPassword(const std::string& address, const std::string& user_name) const {
  const TAccountItem* item = FindAccount(address, user_name);
  // An unknown account and an account with an empty password both give "".
  return item ? item->Password : "";
}

TStringList TAccount::GetServerList() const {
  TStringList list;
  for (const auto& item : Items) {
    // The first spelling met is the one kept: "Host" followed by "HOST" lists just "Host".
    if (std::none_of(list.begin(), list.end(),
                     [&](const std::string& a) { return SameText(a, item->Address); }))
      list.push_back(item->Address);
  }
  std::sort(list.begin(), list.end(),
            [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  return list;
}

std::vector<TAccountItem*> TAccount::GetServerAccounts(const std::string& address) const {
  std::vector<TAccountItem*> list;
  for (const auto& item : Items)
    if (SameText(item->Address, address)) list.push_back(item.get());
  return list;
}

TAccountItem* TAccount::AddUpdateAccount(const std::string& address, const std::string& user_name,
                                         const std::string& password, bool anonymous) {
  // An anonymous account is found by address alone, so a repeated call updates that entry even if
  // the user name differs. An existing entry keeps the spelling of its address, since that is set
  // only for a new one.
  TAccountItem* item = anonymous ? FindAnonymousAccount(address) : FindAccount(address, user_name);
  if (!item) {
    item = Add();
    item->Address = address;
  }
  item->UserName = user_name;
  item->Password = anonymous ? "anonymous" : password;
  item->Anonymous = anonymous;
  Save(item);
  return item;
}

}  // namespace tw
