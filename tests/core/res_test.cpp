/*
 * Checks how texts are looked up by key in language files and how placeholders in them are filled.
 * The fixture writes an English and a German file into a temporary folder, and TRes reads the
 * chosen language first and falls back to English. FormatText is tested apart from the files,
 * except where a German text puts its arguments in another order. The shared instance takes its
 * language from TConfig, so both are dropped and built again around that test.
 */
#include "core/res.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/str_utils.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

class ResTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ForceDirectories(lang_));
    test::WriteAll(lang_ + "TidewellRes-English.ini",
                   "[StringResources]\r\n"
                   "Hello=Hello\r\n"
                   "OnlyEnglish=From English\r\n"
                   "EmptyInGerman=English value\r\n"
                   "TwoLines=first<br>second\r\n"
                   "About=About {PRODUCT_NAME}\r\n"
                   "Files=%d files in %s\r\n");
    // Stored as UTF-16, as the tools of translators often save it.
    test::WriteAll(lang_ + "TidewellRes-German.ini",
                   EncodeUtf16LeBom("[StringResources]\r\n"
                                    "hello=Hallo Grüße\r\n"
                                    "EmptyInGerman=\r\n"
                                    "Files=%1:s enthält %0:d Dateien\r\n"));
  }
  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string lang_ = dir_.path() + "Languages/";
};

TEST_F(ResTest, ChosenLanguageFallsBackToEnglish) {
  TRes res(lang_, "German");
  EXPECT_EQ(res.FindStr("HELLO"), "Hallo Grüße");
  EXPECT_EQ(res.FindStr("OnlyEnglish"), "From English");
  // A key that is present but blank in German counts as missing, so the English value is used.
  EXPECT_EQ(res.FindStr("EmptyInGerman"), "English value");
  EXPECT_EQ(res.FindStr("Unknown"), "");
  EXPECT_EQ(res.FindStr("StringResources"), "");
}

TEST_F(ResTest, EnglishHasNoFurtherFallbackAndMarkersAreReplaced) {
  TRes res(lang_, "English");
  EXPECT_EQ(res.FindStr("Hello"), "Hello");
  EXPECT_EQ(res.FindStr("Unknown"), "");
  EXPECT_EQ(res.FindStr("TwoLines"), "first\r\nsecond");
  EXPECT_EQ(res.FindStr("About"), "About Tidewell");
}

TEST_F(ResTest, MissingOrUnsafeLanguageUsesEnglishOnly) {
  // A language name that climbs out of the language folder must not load
  // the file it points to.
  ASSERT_TRUE(ForceDirectories(lang_ + "TidewellRes-X"));
  // The language "X/../../outside" would lead here: from the folder TidewellRes-X two steps up and
  // on to outside.ini. The folder has to exist for such a path to resolve.
  test::WriteAll(dir_.file("outside.ini"), "Hello=outside\r\n");
  for (const std::string lang : {"Klingon", "X/../../outside", ""}) {
    TRes res(lang_, lang);
    EXPECT_EQ(res.FindStr("Hello"), "Hello") << lang;
  }
}

TEST_F(ResTest, RefreshResourceSwitchesLanguage) {
  TRes res(lang_, "English");
  res.RefreshResource("German");
  EXPECT_EQ(res.Language(), "German");
  EXPECT_EQ(res.FindStr("Hello"), "Hallo Grüße");
  EXPECT_EQ(res.FindStr("OnlyEnglish"), "From English");
  // The German text is "%1:s enthält %0:d Dateien", so argument 1, "/data", comes before argument
  // 0, the number 3.
  EXPECT_EQ(FormatText(res.FindStr("Files"), {3, "/data"}), "/data enthält 3 Dateien");
}

TEST(ResInstanceTest, UsesTheLanguageFilesBesideTheProgram) {
  test::ScopedConfigDir config;
  // An instance left by an earlier test would keep its old settings, so both go before the config
  // is read.
  TRes::DeleteInstance();
  TConfig::DeleteInstance();
  TConfig::GetInstance()->Language = "English";
  EXPECT_EQ(ResText("btnOK"), "OK");
  TRes::DeleteInstance();
  TConfig::DeleteInstance();
}

TEST(FormatTextTest, Placeholders) {
  // A number before the colon picks the argument, counted from 0. With "x" and 42, "%1:.3d" pads
  // 42 to "042", "%1:x" gives hexadecimal "2A", and "%1:.1s" cuts the text "42" to "4".
  const struct {
    const char* format;
    std::string expected;
  } cases[] = {
      {"%s and %d", "x and 42"}, {"100%% %s", "100% x"},
      {"%1:d/%0:s", "42/x"},     {"[%5s][%-5s]", "[    x][42   ]"},
      {"%1:.3d %1:x", "042 2A"}, {"%1:.1s", "4"},
      {"%s %s", "x 42"},  // a number where text is asked is its text
  };
  for (const auto& c : cases) EXPECT_EQ(FormatText(c.format, {"x", 42}), c.expected) << c.format;
  EXPECT_EQ(FormatText("%.2f", {1.5}), "1.50");
  EXPECT_EQ(FormatText("%n", {1234567.891}), "1,234,567.89");
  EXPECT_EQ(FormatText("%u", {size_t{7}}), "7");
  EXPECT_EQ(FormatText("no placeholders", {}), "no placeholders");
}

TEST(FormatTextTest, TextsThatDoNotFitTheArgumentsGiveEmpty) {
  // One bad placeholder empties the whole result; no partly filled text is returned. "%d" fails
  // here because argument 0 is the text "x".
  for (const char* format : {"%s %s %s", "%d", "%5:s", "%q", "trailing %", "%.s", "%*d"})
    EXPECT_EQ(FormatText(format, {"x", 42}), "") << format;
  EXPECT_EQ(FormatText("%s", {}), "");
}

TEST(LanguageListTest, NamesComeFromFileNames) {
  test::TempDir dir;
  test::WriteAll(dir.file("TidewellRes-Chinese Simplified.ini"), "");
  test::WriteAll(dir.file("TidewellRes-English.ini"), "");
  test::WriteAll(dir.file("readme.txt"), "");
  EXPECT_EQ(AvailableLanguages(dir.path()), (TStringList{"Chinese Simplified", "English"}));
  EXPECT_EQ(LanguageNameOfFile("/x/TidewellRes-German.ini"), "German");
}

}  // namespace
}  // namespace tw
