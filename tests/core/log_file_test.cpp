/*
 * Checks where a log is kept and how its settings travel through a profile's ini section. The path
 * is stored as a template with macros; GenerateLogpath expands it for one name and moment into
 * CurrentLogPath, and IsExists looks at that result, so it has nothing to find before then.
 * Loading treats absent keys in two ways, keeping the object's value for some and resetting
 * others, and saving writes fewer keys than loading reads.
 */
#include "core/log_file.h"

#include <gtest/gtest.h>

#include "core/ini_file.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

const char* kSection = "1234";
// The entry format that loading falls back to when the key is absent.
const char* kFormat = "%TIME% [%ACTION%] [%RESULT%]%TAB%%DIR%%FILENAME%";

TEST(LogFilePath, NewLogUsesTheDefaultTemplate) {
  TLogFile log;
  EXPECT_EQ(log.Path(), "%CONFIGDIR%/log/%PNAME%.log");
  // The name passed in is not inserted; the template comes back with its macro still in place.
  EXPECT_EQ(TLogFile::GetDefaultPath("any name"), log.Path());
  log.SetPath("/var/log/%PNAME%-%YEAR4%.log");
  EXPECT_EQ(log.Path(), "/var/log/%PNAME%-%YEAR4%.log");
  // An empty path restores the default template instead of leaving the log without one.
  log.SetPath("");
  EXPECT_EQ(log.Path(), "%CONFIGDIR%/log/%PNAME%.log");
}

TEST(LogFilePath, ExpansionOfTemplates) {
  const TDateTime moment = EncodeDateTime(2024, 3, 5, 17, 30, 0);
  struct Case {
    const char* tmpl;
    const char* name;
    const char* config;
    const char* expected;
  } cases[] = {
      {"%CONFIGDIR%/log/%PNAME%.log", "Daily", "/home/u/.tw/", "/home/u/.tw/log/Daily.log"},
      // The folder's own trailing "/" does not double up with the template's.
      {"%CONFIGDIR%/log/%PNAME%.log", "Daily", "/cfg", "/cfg/log/Daily.log"},
      // Characters that would leave the log folder or break the name vanish.
      {"%CONFIGDIR%/log/%PNAME%.log", "a/b:c?d\\e'f<g>h|i", "/cfg/", "/cfg/log/abcdefghi.log"},
      {"%CONFIGDIR%/log/%PNAME%.log", "../..", "/cfg/", "/cfg/log/.....log"},
      {"/logs//%YEAR4%-%MONTH2%/%PNAME%.log", "P", "/cfg/", "/logs/2024-03/P.log"},
      // Macros are case-sensitive.
      {"/logs/%pname%.log", "P", "/cfg/", "/logs/%pname%.log"},
      {"/fixed/sync.log", "P", "/cfg/", "/fixed/sync.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl + std::string(" / ") + c.name);
    // The moment is passed in, so the date macros do not depend on the clock. Removing the slash
    // turns "../.." into four dots, and with ".log" the name becomes ".....log", which stays
    // inside the log folder.
    EXPECT_EQ(TLogFile::ExpandLogPath(c.tmpl, c.name, c.config, moment), c.expected);
  }
}

TEST(LogFilePath, GeneratedPathIsTheCurrentOneAndKnowsWhetherItExists) {
  test::TempDir dir;
  TLogFile log;
  EXPECT_FALSE(log.IsExists());
  // The question mark is dropped from the name. Only CurrentLogPath changes: the template stays as
  // it was, and no log file is made.
  log.GenerateLogpath("Nightly?", dir.path(), EncodeDateTime(2024, 1, 2));
  EXPECT_EQ(log.CurrentLogPath, dir.path() + "log/Nightly.log");
  EXPECT_EQ(log.Path(), "%CONFIGDIR%/log/%PNAME%.log");
  EXPECT_FALSE(log.IsExists());
  ASSERT_TRUE(ForceDirectories(dir.path() + "log"));
  test::WriteAll(log.CurrentLogPath, "x");
  EXPECT_TRUE(log.IsExists());
}

class LogFileKeys : public ::testing::Test {
 protected:
  std::string File() const { return dir_.file("p.profile"); }
  // Each test gets a fresh folder, so no profile file is left over from another test.
  test::TempDir dir_;
};

TEST_F(LogFileKeys, AbsentKeys) {
  TLogFile log;
  // A new object starts with false, but loading a section without this key gives true, so the two
  // defaults differ.
  EXPECT_FALSE(log.IncludingUnchanged);
  // Keys without a fixed default keep what the object holds.
  log.Enabled = false;
  log.OnlyLastSync = true;
  log.Size = 12;
  log.SetPath("/old/%PNAME%.log");
  log.UpdateSummary = "stale";
  log.CurrentLogPath = "/old/x.log";
  log.EntryFormat = "%FILENAME%";
  log.LastSyncSummary = {"stale"};
  // The file was never written, so every key is absent. The stale values set above show which
  // fields loading resets.
  TIniFileEx ini(File());
  log.LoadSettings(ini, kSection);
  EXPECT_FALSE(log.Enabled);
  EXPECT_TRUE(log.OnlyLastSync);
  EXPECT_EQ(log.Size, 12);
  EXPECT_EQ(log.Path(), "/old/%PNAME%.log");
  // The others take their defaults.
  EXPECT_TRUE(log.IncludingUnchanged);
  EXPECT_EQ(log.UpdateSummary, "---");
  EXPECT_EQ(log.CurrentLogPath, "");
  EXPECT_EQ(log.EntryFormat, kFormat);
  EXPECT_TRUE(log.LastSyncSummary.empty());

  TLogFile fresh;
  fresh.LoadSettings(ini, kSection);
  EXPECT_EQ(fresh.Path(), "%CONFIGDIR%/log/%PNAME%.log");
  EXPECT_TRUE(fresh.Enabled);
}

TEST_F(LogFileKeys, HandWrittenFile) {
  test::WriteAll(File(),
                 "[1234]\r\n"
                 "LogFile=/srv/%PNAME%.log\r\nlogEnabled=0\r\nonlyLastSync=1\r\nsize=abc\r\n"
                 "lastSyncSummary0=\r\nlastSyncSummary1=Mode\tRun\r\nlastSyncSummary3=gap\r\n"
                 "updateSummary=3 files\r\nIncludingUnchanged=0\r\n"
                 "CurrentLogPath=/srv/P.log\r\nEntryFormat=%FILENAME% only\r\n");
  TLogFile log;
  // A preset other than 0 tells keeping the old value apart from reading bad text as zero.
  log.Size = 5;
  TIniFileEx ini(File());
  log.LoadSettings(ini, kSection);
  EXPECT_EQ(log.Path(), "/srv/%PNAME%.log");
  EXPECT_FALSE(log.Enabled);
  EXPECT_TRUE(log.OnlyLastSync);
  EXPECT_EQ(log.Size, 5);  // not a number
  // The list stops at the first missing number.
  EXPECT_EQ(log.LastSyncSummary, (TStringList{"", "Mode\tRun"}));
  // The empty lastSyncSummary0 counts as an element because its key exists; number 2 is missing,
  // so "gap" is not reached.
  EXPECT_EQ(log.UpdateSummary, "3 files");
  EXPECT_FALSE(log.IncludingUnchanged);
  EXPECT_EQ(log.CurrentLogPath, "/srv/P.log");
  EXPECT_EQ(log.EntryFormat, "%FILENAME% only");
}

TEST_F(LogFileKeys, SaveWritesTheSettingsInFileOrderAndReadsBack) {
  TLogFile log;
  log.Enabled = false;
  log.OnlyLastSync = true;
  log.IncludingUnchanged = true;
  log.Size = 100;
  log.CurrentLogPath = "/cfg/log/P.log";
  log.EntryFormat = "%TIME% %FILENAME%";
  // The two summary fields are read by LoadSettings but not written by SaveSettings. They are
  // filled here so that the exact key list below would reveal them.
  log.UpdateSummary = "not a saved key";
  log.LastSyncSummary = {"nor", "this"};
  {
    TIniFileEx ini(File());
    log.SaveSettings(ini, kSection);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError();
  }
  TIniFileEx ini(File());
  EXPECT_EQ(ini.ReadSection(kSection),
            (TStringList{"LogFile", "logEnabled", "size", "onlyLastSync", "IncludingUnchanged",
                         "CurrentLogPath", "EntryFormat"}));
  // What is saved is the template, not the expanded path, so later runs can expand it again for
  // their own date.
  EXPECT_EQ(ini.ReadString(kSection, "LogFile", ""), "%CONFIGDIR%/log/%PNAME%.log");

  TLogFile back;
  back.LoadSettings(ini, kSection);
  EXPECT_EQ(back.Path(), log.Path());
  EXPECT_EQ(back.Enabled, log.Enabled);
  EXPECT_EQ(back.OnlyLastSync, log.OnlyLastSync);
  EXPECT_EQ(back.IncludingUnchanged, log.IncludingUnchanged);
  EXPECT_EQ(back.Size, log.Size);
  EXPECT_EQ(back.CurrentLogPath, log.CurrentLogPath);
  EXPECT_EQ(back.EntryFormat, log.EntryFormat);
}

}  // namespace
}  // namespace tw
