// The English language file is installation data that every program reads;
// these checks keep it complete and usable by the code that formats it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/res.h"
#include "core/str_utils.h"

namespace tw {
namespace {

const std::string kLanguages = std::string(TW_SOURCE_DIR) + "/data/Languages/";
const std::string kEnglish = "TidewellRes-English.ini";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  for (std::string line : SplitString(DecodeTextFile(ReadFile(path)), "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct TRequiredKey {
  std::string key;
  std::string conversions;  // e.g. "sd" for "%s %d"
};

std::vector<TRequiredKey> RequiredKeys() {
  std::vector<TRequiredKey> keys;
  for (const std::string& line :
       Lines(std::string(TW_TEST_DATA_DIR) + "/language/required_keys.txt")) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::istringstream words(t);
    TRequiredKey k;
    words >> k.key;
    for (std::string w; words >> w;) k.conversions += w.substr(1);
    keys.push_back(k);
  }
  return keys;
}

// The conversions of a text in argument order, as the formatter reads them:
// "%" [index ":"] ["-"] [width] ["." precision] type; "%%" is literal.
// Macros such as %YEAR4% in plain texts are not conversions.
std::string Conversions(const std::string& text) {
  std::string by_index(32, '\0');
  size_t next = 0, used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    size_t d = j;
    while (d < text.size() && isdigit(static_cast<unsigned char>(text[d]))) ++d;
    size_t index = next;
    if (d > j && d < text.size() && text[d] == ':') {
      index = std::stoul(text.substr(j, d - j));
      j = d + 1;
    }
    if (j < text.size() && text[j] == '-') ++j;
    while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    if (j >= text.size() || std::string("sduxfneg").find(text[j]) == std::string::npos) continue;
    if (index >= by_index.size()) return "?";
    by_index[index] = text[j];
    next = index + 1;
    used = std::max(used, next);
    i = j;
  }
  return by_index.substr(0, used);
}

TEST(LanguageFile, EveryLineIsASectionOrAKeyAndAText) {
  const std::vector<std::string> lines = Lines(kLanguages + kEnglish);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[StringResources]");
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string t = Trim(lines[n]);
    if (t.empty() || (t.front() == '[' && t.back() == ']')) continue;
    const size_t eq = t.find('=');
    EXPECT_TRUE(eq != std::string::npos && eq > 0) << "line " << n + 1 << ": " << lines[n];
  }
}

TEST(LanguageFile, NoKeyTwice) {
  std::set<std::string> seen;
  for (const std::string& line : Lines(kLanguages + kEnglish)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    EXPECT_TRUE(seen.insert(LowerCase(Trim(line.substr(0, eq)))).second) << line;
  }
}

// Read through the lookup the programs use, so that what counts is what
// they will find.
TEST(LanguageFile, EveryKeyInUseHasAText) {
  TRes res(kLanguages, "English");
  const std::vector<TRequiredKey> keys = RequiredKeys();
  ASSERT_GT(keys.size(), 100u);
  for (const TRequiredKey& k : keys) EXPECT_NE(res.FindStr(k.key), "") << k.key;
}

TEST(LanguageFile, FormatsTakeTheirArgumentsInOrder) {
  TRes res(kLanguages, "English");
  for (const TRequiredKey& k : RequiredKeys()) {
    SCOPED_TRACE(k.key);
    const std::string text = res.FindStr(k.key);
    EXPECT_EQ(Conversions(text), k.conversions) << text;
    if (k.conversions.empty()) continue;
    // The formatter must accept arguments of the expected kinds.
    std::vector<TFormatArg> a;
    for (char c : k.conversions) a.push_back(c == 'd' ? TFormatArg(7) : TFormatArg("x"));
    a.resize(9, TFormatArg(0));  // spare arguments are ignored
    EXPECT_NE(FormatText(text, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]}), "");
  }
}

// Keys that the code names literally must exist too; a missing one shows up
// only as an empty message at run time.
TEST(LanguageFile, EveryKeyTheCodeNamesHasAText) {
  TRes res(kLanguages, "English");
  const std::regex call(R"re(\b(ResText|ResFormat|FindStr)\(\s*"([^"]+)"\s*(,\s*"([^"]+)")?)re");
  int found = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(TW_SOURCE_DIR) + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string code = ReadFile(entry.path().string());
    for (std::sregex_iterator m(code.begin(), code.end(), call), end; m != end; ++m) {
      std::string key = (*m)[2];
      // ResText(owner, key) looks up owner + "_" + key.
      if ((*m)[1] == "ResText" && (*m)[4].matched) key += "_" + (*m)[4].str();
      ++found;
      EXPECT_NE(res.FindStr(key), "") << key << " in " << entry.path();
    }
  }
  EXPECT_GT(found, 0);
}

// These texts are joined to their neighbour without a separator.
TEST(LanguageFile, JoinedTextsKeepTheirBlank) {
  TRes res(kLanguages, "English");
  for (const char* key : {"siToday", "siTomorrow", "siAfterTomorrow", "siNextWeek"})
    EXPECT_EQ(res.FindStr(key).front(), ' ') << key;
  EXPECT_EQ(res.FindStr("NEXT_SYNC").back(), ' ');
}

TEST(LanguageFile, ProductNameAndLineBreaksArePlaceholders) {
  for (const std::string& line : Lines(kLanguages + kEnglish)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 1);
    EXPECT_FALSE(ContainsText(value, "Tidewell")) << line;
    EXPECT_EQ(value.find_first_of("\t\r"), std::string::npos) << line;
  }
  TRes res(kLanguages, "English");
  EXPECT_EQ(res.FindStr("TfrmTidewellMain_c"), "Tidewell");
  EXPECT_NE(res.FindStr("InitialProfile").find("\r\n"), std::string::npos);
}

// The programs read the copy beside them in the build's bin folder.
TEST(LanguageFile, BuildCopyMatchesTheSource) {
  EXPECT_EQ(ReadFile(std::string(TW_BIN_DIR) + "/Languages/" + kEnglish),
            ReadFile(kLanguages + kEnglish));
}

// The settings summary is the template beside the programs with every
// placeholder in it; a lost one silently drops that setting from the view.
TEST(SummaryTemplate, HoldsEveryPlaceholderAndIsCopied) {
  const std::string text = ReadFile(std::string(TW_SOURCE_DIR) + "/data/summary.txt");
  for (const char* p :
       {"<profile-name>", "<profile-id>", "<sync-method>", "<comparison>", "<version>", "<folders>",
        "<inclusion-filters>", "<exclusion-filters>", "<connection-type>", "<port>",
        "<connection-number>", "<transfer-rate>", "<transfer-mode>", "<conflict-option>"})
    EXPECT_NE(text.find(p), std::string::npos) << p;
  EXPECT_EQ(ReadFile(std::string(TW_BIN_DIR) + "/summary.txt"), text);
}

}  // namespace
}  // namespace tw
