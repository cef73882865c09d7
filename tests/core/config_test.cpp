/*
 * Checks how TConfig finds its folders, loads and saves config.ini, and corrects or converts older
 * values, and how a language is picked from a setting or locale. A typical test writes ini text or
 * sets fields on the singleton, saves, then deletes the instance and loads a new one, so that
 * values have to pass through the file. The fixture sends both the config folder and
 * XDG_CONFIG_HOME to scratch folders while a test runs. The folder and language functions are
 * called directly, without a loaded configuration.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/ini_file.h"
#include "core/profile.h"
#include "platform/paths.h"
#include "platform/secret.h"
#include "support/settings_rows.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Points the autostart entry into a scratch folder as well, so no test
// touches the session of the user running them.
class ScopedXdgConfigHome {
 public:
  ScopedXdgConfigHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old, had_old_ = true;
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so the variable never names a folder that is already
  // gone.
  ~ScopedXdgConfigHome() {
    if (had_old_)
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

 private:
  test::TempDir dir_;
  std::string old_;
  // Tells a variable that was unset from one set to an empty text, since the two are restored
  // differently.
  bool had_old_ = false;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { TConfig::DeleteInstance(); }
  void TearDown() override { TConfig::DeleteInstance(); }

  std::string IniPath() const { return config_.path() + "config.ini"; }
  // The caller supplies the line ends; the lines land in the one section that the tests below
  // read.
  void WriteIni(const std::string& general_lines) const {
    test::WriteAll(IniPath(), "[GENERAL]\r\n" + general_lines);
  }
  // Deletes the old instance first, so a pointer obtained earlier is no longer valid; callers
  // continue with the one returned here.
  static TConfig* LoadFresh() {
    TConfig::DeleteInstance();
    TConfig* c = TConfig::GetInstance();
    c->Load();
    return c;
  }

  // Both members exist before SetUp and go after TearDown, so the singleton lives wholly within
  // the redirected folders.
  ScopedXdgConfigHome xdg_;
  test::ScopedConfigDir config_;
};

TEST_F(ConfigTest, FoldersLieUnderTheConfigFolderAndAreCreated) {
  TConfig* c = TConfig::GetInstance();
  EXPECT_EQ(c->ConfigFolder(), config_.path());
  // Pairs each getter with its folder name, upper and lower case as on disk. The returned paths
  // end in a slash.
  const struct {
    std::string (TConfig::*getter)() const;
    const char* name;
  } folders[] = {
      {&TConfig::ProfilesFolder, "profiles/"}, {&TConfig::LogFolder, "log/"},
      {&TConfig::ScheduleFolder, "Schedule/"}, {&TConfig::EmailFolder, "Emails/"},
      {&TConfig::TrackingPath, "tracking/"},   {&TConfig::TreeBufferPath, "treebuffer/"},
      {&TConfig::DebugFolder, "Debug/"},
  };
  for (const auto& f : folders) {
    EXPECT_EQ((c->*f.getter)(), config_.path() + f.name);
    EXPECT_TRUE(DirectoryExists(config_.path() + f.name)) << f.name;
  }
  EXPECT_TRUE(c->IsDefaultConfigFolder(config_.path()));
  EXPECT_FALSE(c->IsDefaultConfigFolder("/elsewhere/"));
}

TEST(ConfigDirFileTest, CustomisedFolderGetsTrailingDelimiter) {
  test::TempDir program;
  test::ScopedConfigDir fallback;
  // The program folder has no ConfigDir.txt yet, so the default folder is used.
  EXPECT_EQ(ConfigFolderFor(program.path()), fallback.path());

  // The first line counts, without its blanks. The plain reader returns it as it stands, and
  // ConfigFolderFor adds the closing slash.
  test::WriteAll(program.file("ConfigDir.txt"), "  /srv/tidewell-data  \r\nignored\r\n");
  EXPECT_EQ(ReadCustomizedConfigFolder(program.path()), "/srv/tidewell-data");
  EXPECT_EQ(ConfigFolderFor(program.path()), "/srv/tidewell-data/");

  // Windows editors save it as UTF-16.
  test::WriteAll(program.file("ConfigDir.txt"), EncodeUtf16LeBom("/srv/dätä/\r\n"));
  // This path already ends in a slash and must not get a second one.
  EXPECT_EQ(ConfigFolderFor(program.path()), "/srv/dätä/");

  // An empty first line means no custom folder; the search does not go on to the second line.
  test::WriteAll(program.file("ConfigDir.txt"), "\r\n/not/the/first/line\r\n");
  EXPECT_EQ(ConfigFolderFor(program.path()), fallback.path());
}

TEST_F(ConfigTest, MissingConfigIniGivesDefaults) {
  TConfig* c = LoadFresh();
  EXPECT_EQ(c->LastProfile, "");
  EXPECT_FALSE(c->ShowTips);
  EXPECT_EQ(c->EmailServerPort, 25);
  EXPECT_EQ(c->EmailSecureType, estNo);
  EXPECT_EQ(c->FromName, "Tidewell");
  EXPECT_EQ(c->FromAddr, TConfig::kDefaultFromAddr);
  EXPECT_EQ(c->LeftPaneWidth, -1);
  EXPECT_TRUE(c->ShowProfileSummary);
  EXPECT_TRUE(c->ShowCommandLineHint);
  EXPECT_TRUE(c->ColumnFilesize);
  EXPECT_FALSE(c->ColumnTimestamp);
  EXPECT_EQ(c->ProfilePanelWidth, 250);
  EXPECT_EQ(c->MainLeft, -1);
  EXPECT_EQ(c->MainState, 2);
  EXPECT_FALSE(c->AutoStart());
  // Folders are created even though the ini file is not.
  EXPECT_TRUE(DirectoryExists(config_.path() + "tracking/"));
  // Loading alone writes nothing.
  EXPECT_FALSE(FileExists(IniPath()));
}

TEST_F(ConfigTest, SaveAndLoadRoundTrip) {
  TConfig* c = TConfig::GetInstance();
  c->LastProfile = "1234";
  c->ShowTips = c->Minimize = c->PlaySound = c->ShowClosingHint = c->AutoMinimize = true;
  c->IsFirstTime = true;
  c->EmailServerAddr = "smtp.example.org";
  c->EmailServerPort = 587;
  c->EmailSecureType = estTLS;
  c->EmailServerLogin = true;
  c->EmailServerUserName = "mailer";
  // Includes a non-ASCII letter, so the password has to survive both its protection and the file's
  // encoding.
  c->EmailServerPassword = "p@ss wörd";
  c->Recipients = "a@x.org;b@x.org";
  c->FromName = "Backups";
  c->FromAddr = "backup@x.org";
  c->LeftPaneWidth = 300;
  c->SummaryHeight = 120;
  // Profile summary, command line hint and the file size column default to true, so only a stored
  // false can bring them back as false. The timestamp column below is the reverse case.
  c->ShowProfileSummary = c->ShowCommandLineHint = c->AutoScroll = c->ColumnFilesize = false;
  c->ColumnTimestamp = c->ShowBytes = true;
  c->ViewType = vtObsolete;
  c->ProfilePanelWidth = 400;
  c->MainLeft = 10;
  c->MainTop = 20;
  c->MainWidth = 800;
  c->MainHeight = 600;
  c->MainState = 0;
  c->Shutdown = true;
  c->Save();

  struct stat st {};
  ASSERT_EQ(stat(IniPath().c_str(), &st), 0);
  // The mask removes the file type bits. The file holds the mail password, so the owner alone may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  c = LoadFresh();
  EXPECT_EQ(c->LastProfile, "1234");
  EXPECT_TRUE(c->ShowTips && c->Minimize && c->PlaySound && c->ShowClosingHint && c->AutoMinimize &&
              c->IsFirstTime);
  EXPECT_EQ(c->EmailServerAddr, "smtp.example.org");
  EXPECT_EQ(c->EmailServerPort, 587);
  EXPECT_EQ(c->EmailSecureType, estTLS);
  EXPECT_TRUE(c->EmailServerLogin);
  EXPECT_EQ(c->EmailServerUserName, "mailer");
  EXPECT_EQ(c->EmailServerPassword, "p@ss wörd");
  EXPECT_EQ(c->Recipients, "a@x.org;b@x.org");
  EXPECT_EQ(c->FromName, "Backups");
  EXPECT_EQ(c->FromAddr, "backup@x.org");
  EXPECT_EQ(c->LeftPaneWidth, 300);
  EXPECT_EQ(c->SummaryHeight, 120);
  EXPECT_FALSE(c->ShowProfileSummary || c->ShowCommandLineHint || c->AutoScroll ||
               c->ColumnFilesize);
  EXPECT_TRUE(c->ColumnTimestamp && c->ShowBytes);
  EXPECT_EQ(c->ViewType, vtObsolete);
  EXPECT_EQ(c->ProfilePanelWidth, 400);
  EXPECT_EQ(c->MainLeft, 10);
  EXPECT_EQ(c->MainTop, 20);
  EXPECT_EQ(c->MainWidth, 800);
  EXPECT_EQ(c->MainHeight, 600);
  EXPECT_EQ(c->MainState, 0);
  EXPECT_FALSE(c->Shutdown);  // never stored
}

// The same through the table itself, so a key added to it is covered at once.
TEST_F(ConfigTest, EveryTableRowSurvivesSaveAndLoad) {
  const auto& rows = TConfig::SettingRows();
  TConfig* c = TConfig::GetInstance();
  // Taken before the rows are changed, as the later check needs to know what each row was when
  // fresh.
  const auto fresh = test::RowValues(rows, *c);
  test::SetEveryRowAway(rows, fresh, *c);
  // A language reads back only when its texts are installed; English always does.
  c->Language = "English";
  // Read after the language is set, so that the expected values include that override.
  const auto saved = test::RowValues(rows, *c);
  c->Save();
  test::ExpectEveryRowKept(rows, fresh, saved, *LoadFresh());
}

TEST_F(ConfigTest, EmailPasswordIsStoredProtectedAndOlderPlainValueIsRead) {
  WriteIni("emailServerPassword=plain-old\r\nshowTips=1\r\n");
  TConfig* c = LoadFresh();
  // A value without protection is accepted as it is; the next Save turns it into the protected
  // form.
  EXPECT_EQ(c->EmailServerPassword, "plain-old");
  c->Save();

  const std::string stored = TIniFileEx(IniPath()).ReadString("GENERAL", "emailServerPassword", "");
  EXPECT_TRUE(IsProtectedSecret(stored));
  // The text is decoded first, because in a UTF-16 file the plain bytes would never match and the
  // search would prove nothing.
  EXPECT_EQ(DecodeTextFile(test::ReadAll(IniPath())).find("plain-old"), std::string::npos);
  c = LoadFresh();
  EXPECT_EQ(c->EmailServerPassword, "plain-old");
  EXPECT_TRUE(c->ShowTips);
}

TEST_F(ConfigTest, OlderAndOutOfRangeValuesAreCorrected) {
  // The older useSSL wins over emailSecureConn while it is present, so 1 against 0 gives estSSL. A
  // panel width of 100 is too small and goes back to the default of 250.
  WriteIni("useSSL=1\r\nemailSecureConn=0\r\nProfilePanelWidth=100\r\n");
  TConfig* c = LoadFresh();
  EXPECT_EQ(c->EmailSecureType, estSSL);
  EXPECT_EQ(c->ProfilePanelWidth, 250);
  // Load itself has removed the key from the file; no Save was called.
  EXPECT_FALSE(TIniFileEx(IniPath()).ValueExists("GENERAL", "useSSL"));
  // The older key is gone, so the newer one decides from now on.
  c = LoadFresh();
  EXPECT_EQ(c->EmailSecureType, estNo);

  // Values beyond either end of the range become the default instead of being clamped to the
  // nearest valid one: 7 gives estNo and -3 gives vtDefault.
  WriteIni("emailSecureConn=7\r\nViewType=-3\r\n");
  c = LoadFresh();
  EXPECT_EQ(c->EmailSecureType, estNo);
  EXPECT_EQ(c->ViewType, vtDefault);
}

TEST_F(ConfigTest, AutoStartFollowsConfigIniAndIsSaved) {
  WriteIni("autoStart=1\r\n");
  TConfig* c = LoadFresh();
  EXPECT_TRUE(c->AutoStart());
  c->SetAutoStart(false);
  EXPECT_FALSE(c->AutoStart());
  c->Save();
  // The fallback passed here is true, so a key that was never written would fail the check.
  EXPECT_FALSE(TIniFileEx(IniPath()).ReadBool("GENERAL", "autoStart", true));
}

TEST_F(ConfigTest, LoadReadsTheProfileListLast) {
  ASSERT_TRUE(ForceDirectories(config_.path() + "profiles"));
  // The file is named after the ID, which is also its section.
  test::WriteAll(config_.path() + "profiles/4321.profile", "[4321]\r\nname=Nightly\r\n");
  TConfig* c = LoadFresh();
  ASSERT_NE(c->Profiles(), nullptr);
  ASSERT_EQ(c->Profiles()->Count(), 1u);
  EXPECT_EQ((*c->Profiles())[0]->Name, "Nightly");
}

TEST(LanguageTest, FromLocale) {
  // Encoding and modifier are ignored, so "de_DE.UTF-8" and "de" agree. For Chinese the country
  // decides between the scripts, and a locale with no entry, such as pt_BR, gives an empty text.
  const struct {
    const char* locale;
    const char* language;
  } cases[] = {
      {"de_DE.UTF-8", "German"},
      {"de", "German"},
      {"zh_TW.UTF-8", "Chinese Traditional"},
      {"zh_CN", "Chinese Simplified"},
      {"zh_HK.UTF-8", ""},
      {"en_GB@euro", "English"},
      {"sv_SE", "Swedish"},
      {"pt_BR.UTF-8", ""},
      {"C", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageFromLocale(c.locale), c.language) << c.locale;
}

TEST(LanguageTest, ResolveFallsBackToEnglishWithoutFile) {
  test::TempDir langs;
  // Empty files are enough here, since the choice depends on which languages have a file and not
  // on its contents.
  test::WriteAll(langs.file("TidewellRes-English.ini"), "");
  test::WriteAll(langs.file("TidewellRes-German.ini"), "");
  // A configured language goes before the locale. Dutch has no file and leads to English, not to
  // the German of its locale; the locale counts only when nothing is configured.
  const struct {
    const char* configured;
    const char* locale;
    const char* expected;
  } cases[] = {
      {"German", "fr_FR", "German"}, {"", "de_AT.UTF-8", "German"},
      {"", "fr_FR", "English"},      {"Dutch", "de_DE", "English"},
      {"", "C", "English"},          {"../German", "de_DE", "German"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveLanguage(c.configured, c.locale, langs.path()), c.expected)
        << c.configured << "/" << c.locale;
}

}  // namespace
}  // namespace tw
