/*
 * Loads language files into key-to-text maps, looks texts up with English as the fallback, and
 * fills their placeholders. One mutex guards the shared instance pointer; each instance has a
 * shared mutex that lets lookups run together but holds them off during a reload. ResFormat joins
 * both halves: it fetches the text by key and hands it to FormatText, which needs no shared state.
 * A missing key therefore ends as an empty string, not as an error.
 */
#include "core/res.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "core/config.h"
#include "platform/atomic_file.h"
#include "platform/locale_text.h"
#include "platform/paths.h"

namespace tw {

namespace {

constexpr const char* kProductName = "Tidewell";
constexpr uint64_t kMaxLanguageFileSize = 16u << 20;

std::mutex g_instance_mu;
TRes* g_instance = nullptr;

// The map is cleared first, so an unreadable file leaves it empty. Only the first "=" splits a
// line: "a=b=c" gives key "a" and text "b=c". Keys are trimmed and lowered to match Lookup; texts
// keep their spaces.
void LoadTextFile(const std::string& path, std::unordered_map<std::string, std::string>& map) {
  map.clear();
  std::string bytes;
  if (!ReadFileBytes(path, bytes, kMaxLanguageFileSize)) return;
  for (std::string line : SplitString(DecodeTextFile(bytes), "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    // Section headers and other lines without "=" are not texts.
    if (eq == std::string::npos) continue;
    const std::string key = LowerCase(Trim(line.substr(0, eq)));
    if (key.empty() || key[0] == '[' || key[0] == ';') continue;
    // The first of two equal keys wins, as a lookup by name finds it.
    map.emplace(key, line.substr(eq + 1));
  }
}

std::string Lookup(const std::unordered_map<std::string, std::string>& map,
                   const std::string& key) {
  auto it = map.find(LowerCase(key));
  if (it == map.end()) return "";
  return ReplaceAll(ReplaceAll(it->second, "{PRODUCT_NAME}", kProductName), "<br>", "\r\n");
}

// Continuation bytes have the form 10xxxxxx and are skipped, so "ü", two bytes long, counts as
// one.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offset of the first n code points.
size_t Utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stopping only at the next lead byte keeps the last character whole: for "aüb" and n = 2
      // the result is 3.
      if (n == 0) break;
      --n;
    }
  }
  return i;
}

// Moves i past the digits it accepts and fails when there are none. Above 4096 it stops on the
// offending digit and leaves out untouched.
bool ReadNumber(std::string_view f, size_t& i, int& out) {
  const size_t start = i;
  int64_t v = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    v = v * 10 + (f[i] - '0');
    if (v > 4096) return false;  // no sane text pads further
    ++i;
  }
  out = static_cast<int>(v);
  return i > start;
}

}  // namespace

TRes::TRes(std::string languages_folder, std::string language)
    : folder_(IncludeTrailingPathDelimiter(languages_folder)) {
  LoadLanguage(language);
}

TRes* TRes::GetInstance() {
  // The lock is held while the instance is built, so two threads cannot create two. It is not
  // recursive: nothing called from here may ask for the instance again.
  std::lock_guard<std::mutex> lock(g_instance_mu);
  if (!g_instance)
    g_instance = new TRes(ProgramFolder() + "Languages/", TConfig::GetInstance()->Language);
  return g_instance;
}

// Pointers obtained earlier dangle after this, so their users must be done. A later GetInstance
// builds a new instance.
void TRes::DeleteInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mu);
  delete g_instance;
  g_instance = nullptr;
}

void TRes::LoadLanguage(const std::string& language) {
  // Held across both file reads, so no lookup sees the new language beside the old fallback.
  std::unique_lock lock(mu_);
  language_ = language;
  FStrings.clear();
  FStringsEN.clear();
  // The name becomes part of a file name.
  if (IsValidLanguageName(language))
    LoadTextFile(folder_ + "TidewellRes-" + language + ".ini", FStrings);
  // English is the fallback of whatever language was actually loaded.
  if (language != "English") LoadTextFile(folder_ + "TidewellRes-English.ini", FStringsEN);
}

void TRes::RefreshResource(const std::string& language) {
  LoadLanguage(language.empty() ? TConfig::GetInstance()->Language : language);
}

std::string TRes::Language() const {
  std::shared_lock lock(mu_);
  return language_;
}

std::string TRes::FindStr(const std::string& key) const {
  std::shared_lock lock(mu_);
  std::string text = Lookup(FStrings, key);
  // An entry with an empty text also falls back to English, as Lookup does not tell it from a
  // missing one.
  if (text.empty()) text = Lookup(FStringsEN, key);
  return text;
}

std::string ResText(const std::string& key) {
  return TRes::GetInstance()->FindStr(key);
}

std::string ResText(const std::string& owner, const std::string& key) {
  return TRes::GetInstance()->FindStr(owner + "_" + key);
}

std::string FormatText(std::string_view f, std::initializer_list<TFormatArg> args) {
  std::string out;
  size_t next_arg = 0;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    out.append(f.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    if (i < f.size() && f[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // [index ":"] ["-"] [width] ["." precision] type
    int index = -1, width = 0, precision = -1;
    bool left = false;
    size_t mark = i;
    int n = 0;
    // The digits may be an index or a width, and only the ":" tells. For "%5d" the position goes
    // back to the 5, which is then read as the width.
    if (ReadNumber(f, i, n) && i < f.size() && f[i] == ':') {
      index = n;
      ++i;
    } else {
      i = mark;
    }
    if (i < f.size() && f[i] == '-') {
      left = true;
      ++i;
    }
    // The result can be ignored: no digits leave width 0, and for an oversized number as in
    // "%5000d" the remaining digit is taken as the type and rejected below.
    ReadNumber(f, i, width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (!ReadNumber(f, i, precision)) return "";
    }
    if (i >= f.size()) return "";
    const char type = LowerAscii(f[i++]);
    // An index also moves the running position: with arguments a, b, c, "%1:s %s" gives "b c".
    if (index >= 0) next_arg = static_cast<size_t>(index);
    if (next_arg >= args.size()) return "";
    const TFormatArg& arg = *(args.begin() + next_arg++);
    using K = TFormatArg::TKind;

    std::string piece;
    char buf[64];
    switch (type) {
      case 's':
        if (arg.kind() == K::kText)
          piece = std::string(arg.text());
        else if (arg.kind() == K::kInt)
          piece = IntToStr(arg.int_value());
        else
          piece = FormatNumber(arg.float_value(), 2, false);
        // Precision counts characters, not bytes: "%.3s" cuts "Grün" to "Grü", which is four
        // bytes.
        if (precision >= 0) piece.resize(Utf8Prefix(piece, static_cast<size_t>(precision)));
        break;
      case 'd':
      case 'u':
      case 'x': {
        if (arg.kind() != K::kInt) return "";
        const int64_t v = arg.int_value();
        // At least one digit, because printf writes nothing for the value 0 with precision 0.
        const int digits = precision > 0 ? precision : 1;
        if (type == 'd')
          std::snprintf(buf, sizeof buf, "%.*" PRId64, digits, v);
        else if (type == 'u')
          std::snprintf(buf, sizeof buf, "%.*" PRIu64, digits, static_cast<uint64_t>(v));
        else
          std::snprintf(buf, sizeof buf, "%.*" PRIX64, digits, static_cast<uint64_t>(v));
        piece = buf;
        break;
      }
      case 'f':
      case 'n':
      case 'e':
      case 'g': {
        if (arg.kind() == K::kText) return "";
        const double v =
            arg.kind() == K::kInt ? static_cast<double>(arg.int_value()) : arg.float_value();
        if (type == 'f' || type == 'n') {
          piece = FormatNumber(v, precision >= 0 ? precision : 2, type == 'n');
        } else {
          std::snprintf(buf, sizeof buf, type == 'e' ? "%.*E" : "%.*G",
                        precision >= 0 ? precision : 15, v);
          piece = buf;
        }
        break;
      }
      default:
        return "";
    }
    // Width counts code points, so "%-6s" adds two spaces to "Grün" despite its five bytes. A
    // longer piece is never cut.
    const size_t len = Utf8Length(piece);
    if (static_cast<size_t>(width) > len) {
      const std::string pad(static_cast<size_t>(width) - len, ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

std::string ResFormat(const std::string& key, std::initializer_list<TFormatArg> args) {
  return FormatText(ResText(key), args);
}

std::string LanguageNameOfFile(const std::string& file_name) {
  const std::string name = ExtractFileName(file_name);
  // Splitting at the first dash keeps later dashes in the language name.
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return "";
  const std::string rest = name.substr(dash + 1);
  return rest.substr(0, rest.size() - ExtractFileExt(rest).size());
}

TStringList AvailableLanguages(const std::string& languages_folder) {
  TStringList list;
  for (const std::string& file : FindFiles(languages_folder, "*.ini")) {
    const std::string language = LanguageNameOfFile(file);
    if (!language.empty()) list.push_back(language);
  }
  return list;
}

}  // namespace tw
