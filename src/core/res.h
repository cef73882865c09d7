#pragma once
// Language texts. Every user-visible text that the code does not quote is
// looked up by key in "Languages/TidewellRes-<language>.ini" beside the
// programs, with the English file as the fallback. The engine uses the same
// lookup for log lines and error messages.
#include <cstdint>
#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "core/str_utils.h"

namespace tw {

class TRes {
 public:
  // Loads the configured language (TConfig Language) from the program's
  // "Languages/" folder on first use.
  static TRes* GetInstance();
  static void DeleteInstance();

  // languages_folder holds the "TidewellRes-*.ini" files.
  TRes(std::string languages_folder, std::string language);

  // The text of the key (case ignored) in the chosen language, else in
  // English, else "". "{PRODUCT_NAME}" becomes the product name and "<br>"
  // a line break.
  std::string FindStr(const std::string& key) const;
  // Reloads for the given language, or for the configured one when empty.
  void RefreshResource(const std::string& language = "");
  std::string Language() const;

 private:
  using TTextMap = std::unordered_map<std::string, std::string>;
  void LoadLanguage(const std::string& language);

  std::string folder_;
  std::string language_;
  TTextMap FStrings;
  TTextMap FStringsEN;  // empty when the chosen language is English
  mutable std::shared_mutex mu_;
};

// TRes::GetInstance()->FindStr(key); the scoped form looks up owner + "_" +
// key (owner: the class name of the calling window).
std::string ResText(const std::string& key);
std::string ResText(const std::string& owner, const std::string& key);

// One argument of FormatText.
class TFormatArg {
 public:
  enum class TKind { kInt, kFloat, kText };
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TFormatArg(T v) : kind_(TKind::kInt), int_(static_cast<int64_t>(v)) {}
  TFormatArg(double v) : kind_(TKind::kFloat), float_(v) {}
  TFormatArg(std::string_view v) : kind_(TKind::kText), text_(v) {}
  TFormatArg(const std::string& v) : kind_(TKind::kText), text_(v) {}
  TFormatArg(const char* v) : kind_(TKind::kText), text_(v ? v : "") {}

  TKind kind() const { return kind_; }
  int64_t int_value() const { return int_; }
  double float_value() const { return float_; }
  std::string_view text() const { return text_; }

 private:
  TKind kind_;
  int64_t int_ = 0;
  double float_ = 0;
  std::string_view text_;
};

// Fills a language text's placeholders the way the texts are written:
// "%" [index ":"] ["-"] [width] ["." precision] type, type one of s, d, u, x,
// f, n, e, g, and "%%" for a percent sign. Floats use the regional decimal
// separator ("n" adds thousands separators). A text whose placeholders do
// not fit the arguments (too few, wrong kind, unknown type) gives "": a
// translated text must never break the caller.
std::string FormatText(std::string_view format, std::initializer_list<TFormatArg> args);
// FormatText(ResText(key), args).
std::string ResFormat(const std::string& key, std::initializer_list<TFormatArg> args);

// "TidewellRes-German.ini" -> "German": the part between the first "-" and
// the extension.
std::string LanguageNameOfFile(const std::string& file_name);
// The languages of every "*.ini" file of the folder, in listing order.
TStringList AvailableLanguages(const std::string& languages_folder);

}  // namespace tw
