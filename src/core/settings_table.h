#pragma once
// Settings tables: one row per stored key of a settings class, binding the
// key to the member that holds it. Loading, saving, the key editor of the
// command line and the round-trip tests all walk the same rows, so every key
// is named once and a new setting is one new row.
//
// Scalar rows are made with the TW_SETTING_* macros below; keys that need
// code of their own (derived values, lists, keys written by another class)
// are rows too, with hand-written Load and Save, so that the rows keep the
// order the keys are written in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/ini_file.h"
#include "core/str_utils.h"

namespace tw {

enum class TSettingKind {
  Bool,
  Int,
  Text,
  // Text stored protected (see platform/secret.h); never shown as it is.
  Secret,
  // A date-time number (TDateTime), stored by code of the owning class.
  DateTime,
  // Several keys or a numbered list, read and written by code of its own.
  Other,
};

using TSettingValue = std::variant<bool, int64_t, double, std::string>;

template <typename Owner>
struct TSettingRow {
  // The key as it stands in the file (for numbered entries, its suffix);
  // empty for a row that stands for the keys of a part with its own table
  // or code.
  const char* Key;
  TSettingKind Kind;
  // What an absent or unreadable key reads as; none: the value held stays.
  std::optional<TSettingValue> Default;
  // Int rows: a stored number outside 0..Max reads like an absent key,
  // because it would index past the tables built on its type. -1: any.
  int64_t Max = -1;
  // The file is writable so that a key of an older version can move to its
  // current form as it is read.
  std::function<void(TIniFileEx&, const std::string& section, const std::string& key, Owner&)> Load;
  // False when the value could not be stored (a secret that cannot be
  // protected); the key then keeps what the file held. Empty for keys that
  // are read but never written.
  std::function<bool(TIniFileEx&, const std::string& section, const std::string& key, const Owner&)>
      Save;
  // The member as a plain value; empty for Other rows.
  std::function<TSettingValue(const Owner&)> Get;
  std::function<void(Owner&, const TSettingValue&)> Set;
  // Marks rows for a purpose of the owning class (an older file that holds
  // some of its keys); 0 for most rows.
  uint32_t Flags = 0;

  bool IsSecret() const { return Kind == TSettingKind::Secret; }
};

// How a settings class protects its secrets: the reader gets the value held
// as the fallback for an absent key; the writer fails rather than store clear
// text.
using TSecretReader = std::string (*)(const TIniFileEx&, const std::string& section,
                                      const std::string& key, const std::string& current);
using TSecretWriter = bool (*)(TIniFileEx&, const std::string& section, const std::string& key,
                               const std::string& plain);

namespace settings_detail {

template <typename M>
TSettingValue ToValue(const M& m) {
  if constexpr (std::is_same_v<M, bool>)
    return m;
  else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, double>)
    return m;
  else
    return static_cast<int64_t>(m);
}

template <typename M>
M FromValue(const TSettingValue& v) {
  if constexpr (std::is_same_v<M, bool>)
    return std::get<bool>(v);
  else if constexpr (std::is_same_v<M, std::string>)
    return std::get<std::string>(v);
  else if constexpr (std::is_same_v<M, double>)
    return std::get<double>(v);
  else
    return static_cast<M>(std::get<int64_t>(v));
}

// log_name: who is named when a stored number is out of range ("Profile ");
// empty: the fallback is taken silently.
template <typename Owner, typename Access>
TSettingRow<Owner> Scalar(const char* key, TSettingKind kind, std::optional<TSettingValue> def,
                          int64_t max, const char* log_name, Access access,
                          TSecretReader read_secret = nullptr,
                          TSecretWriter write_secret = nullptr) {
  using M = std::remove_cvref_t<decltype(access(std::declval<Owner&>()))>;
  TSettingRow<Owner> row{key, kind, def, max, {}, {}, {}, {}};
  row.Get = [access](const Owner& o) { return ToValue<M>(access(o)); };
  row.Set = [access](Owner& o, const TSettingValue& v) { access(o) = FromValue<M>(v); };
  // Date-time numbers are stored in a form of the owner's; it gives the
  // row its Load and Save (see WithLoad, WithSave).
  if constexpr (!std::is_same_v<M, double>) {
    // Implicit captures: each kind uses only some of them, and clang warns
    // of an explicit capture one branch leaves unused.
    row.Load = [=](TIniFileEx& ini, const std::string& s, const std::string& k, Owner& o) {
      M& m = access(o);
      const M fallback = def ? FromValue<M>(*def) : m;
      if constexpr (std::is_same_v<M, bool>) {
        m = ini.ReadBool(s, k, fallback);
      } else if constexpr (std::is_same_v<M, std::string>) {
        m = read_secret ? read_secret(ini, s, k, fallback) : ini.ReadString(s, k, fallback);
      } else {
        const int32_t v = ini.ReadInteger(s, k, static_cast<int32_t>(fallback));
        if (max >= 0 && (v < 0 || v > max)) {
          if (*log_name)
            DebugLog(std::string(log_name) + s + ": " + k + "=" + IntToStr(v) +
                     " is out of range, kept " + IntToStr(static_cast<int32_t>(fallback)));
          m = fallback;
        } else {
          m = static_cast<M>(v);
        }
      }
    };
    row.Save = [=](TIniFileEx& ini, const std::string& s, const std::string& k, const Owner& o) {
      const M& m = access(o);
      if constexpr (std::is_same_v<M, bool>) {
        ini.WriteBool(s, k, m);
      } else if constexpr (std::is_same_v<M, std::string>) {
        if (write_secret) return write_secret(ini, s, k, m);
        ini.WriteString(s, k, m);
      } else {
        ini.WriteInteger(s, k, static_cast<int64_t>(m));
      }
      return true;
    };
  }
  return row;
}

}  // namespace settings_detail

// Rows of the table of class OWNER (a type name) for member expression M
// ("FTPSite.Port", "Exclude->HiddenFiles"). DEF: the default, or
// std::nullopt to keep the value held when the key is absent.
#define TW_SETTING_ACCESS(M) \
  [](auto& o) -> auto& {     \
    return o.M;              \
  }
#define TW_SETTING_BOOL(OWNER, KEY, M, DEF)                                                     \
  ::tw::settings_detail::Scalar<OWNER>(KEY, ::tw::TSettingKind::Bool, DEF, -1, kSettingLogName, \
                                       TW_SETTING_ACCESS(M))
#define TW_SETTING_INT(OWNER, KEY, M, DEF)                                                     \
  ::tw::settings_detail::Scalar<OWNER>(KEY, ::tw::TSettingKind::Int, DEF, -1, kSettingLogName, \
                                       TW_SETTING_ACCESS(M))
// A number stored for an enumeration or another value with a range 0..MAX.
#define TW_SETTING_RANGE(OWNER, KEY, M, DEF, MAX)                                               \
  ::tw::settings_detail::Scalar<OWNER>(KEY, ::tw::TSettingKind::Int, DEF, MAX, kSettingLogName, \
                                       TW_SETTING_ACCESS(M))
#define TW_SETTING_TEXT(OWNER, KEY, M, DEF)                                                     \
  ::tw::settings_detail::Scalar<OWNER>(KEY, ::tw::TSettingKind::Text, DEF, -1, kSettingLogName, \
                                       TW_SETTING_ACCESS(M))
// READ and WRITE: the class's TSecretReader and TSecretWriter.
#define TW_SETTING_SECRET(OWNER, KEY, M, DEF, READ, WRITE)                                        \
  ::tw::settings_detail::Scalar<OWNER>(KEY, ::tw::TSettingKind::Secret, DEF, -1, kSettingLogName, \
                                       TW_SETTING_ACCESS(M), READ, WRITE)

// A row whose keys are read and written by code of its own.
template <typename Owner>
TSettingRow<Owner> OtherSettingRow(
    const char* key,
    std::function<void(TIniFileEx&, const std::string&, const std::string&, Owner&)> load,
    std::function<bool(TIniFileEx&, const std::string&, const std::string&, const Owner&)> save) {
  return TSettingRow<Owner>{
      key, TSettingKind::Other, std::nullopt, -1, std::move(load), std::move(save), {}, {}};
}

// A scalar row that reads its key with code of its own.
template <typename Owner>
TSettingRow<Owner> WithLoad(
    TSettingRow<Owner> row,
    std::type_identity_t<
        std::function<void(TIniFileEx&, const std::string&, const std::string&, Owner&)>>
        load) {
  row.Load = std::move(load);
  return row;
}

// A scalar row that writes its key with code of its own.
template <typename Owner>
TSettingRow<Owner> WithSave(
    TSettingRow<Owner> row,
    std::type_identity_t<
        std::function<bool(TIniFileEx&, const std::string&, const std::string&, const Owner&)>>
        save) {
  row.Save = std::move(save);
  return row;
}

// A key that is read but left as the file holds it when the owner saves.
template <typename Owner>
TSettingRow<Owner> ReadOnlySetting(TSettingRow<Owner> row) {
  row.Save = nullptr;
  return row;
}

// Walks the rows in order. prefix goes before every key (numbered entries).
template <typename Owner>
void LoadSettingRows(const std::vector<TSettingRow<Owner>>& rows, TIniFileEx& ini,
                     const std::string& section, Owner& owner, const std::string& prefix = "") {
  for (const auto& row : rows) row.Load(ini, section, prefix + row.Key, owner);
}

template <typename Owner>
bool SaveSettingRows(const std::vector<TSettingRow<Owner>>& rows, TIniFileEx& ini,
                     const std::string& section, const Owner& owner,
                     const std::string& prefix = "") {
  bool ok = true;
  for (const auto& row : rows)
    if (row.Save) ok &= row.Save(ini, section, prefix + row.Key, owner);
  return ok;
}

// The row of a key (case ignored, as the file matches keys); nullptr when
// none.
template <typename Owner>
const TSettingRow<Owner>* FindSettingRow(const std::vector<TSettingRow<Owner>>& rows,
                                         const std::string& key) {
  for (const auto& row : rows)
    if (SameText(row.Key, key)) return &row;
  return nullptr;
}

}  // namespace tw
