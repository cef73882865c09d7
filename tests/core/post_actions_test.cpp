/*
 * Covers the file actions of a profile: their captions, validity rules, macro expansion, the start
 * of an outside program, and their storage in an ini section. Slots owns ten action objects and
 * View hands out pointers to them, so loading or saving through a view works on the very objects a
 * test inspects. The storage tests write a profile in a temporary folder, and a save has to be
 * followed by UpdateFile before a second TIniFileEx can read it. The program tests run real shell
 * scripts and look at the files these leave behind.
 */
#include "core/post_actions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "platform/datetime.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "support/settings_rows.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// The ten slots as a profile creates them.
struct Slots {
  // The flag picks the side an action works on: false gives the "remote" captions, true the
  // "local" ones.
  TPostActionUpdateTime update_remote{false};
  TPostActionRenameFile rename_remote{false};
  // The second flag is the default of Move. This slot copies unless the profile says otherwise,
  // while move_after_dl moves.
  TPostActionMoveFile move_local{true, false};
  TPostActionDeleteFile del_local{true};
  TPostActionUpdateTime update_local{true};
  TPostActionRenameFile rename_local{true};
  TPostActionMoveFile move_after_dl{true, true};
  TPostActionDeleteFile del_remote{false};
  TPostUnzipFile unzip;
  TPostRunProgram run;

  // The order is positional, and several slots share a type, so swapping two of them still
  // compiles and mixes up their settings. The pointers lead into this object, which must outlive
  // the view.
  TPostActionSlots View() {
    return {&update_remote, &rename_remote, &move_local, &del_local, &update_local,
            &rename_local,  &move_after_dl, &del_remote, &unzip,     &run};
  }
};

const char* kSection = "1234";

struct DescCase {
  const char* name;
  // A factory instead of an object lets one table hold different action types, each built fresh
  // when its row runs.
  std::function<std::unique_ptr<TPostAction>()> make;
  const char* basic;
  const char* full;
};

// Builds a T with its default constructor, applies the row's settings while the concrete type is
// still known, and then returns it as a TPostAction. The settings lambdas take auto&, so they can
// reach fields that the base does not have.
template <class T, class F>
std::function<std::unique_ptr<TPostAction>()> Make(F setup) {
  return [setup] {
    auto a = std::make_unique<T>();
    setup(*a);
    return std::unique_ptr<TPostAction>(std::move(a));
  };
}

// Make can only default-construct, so this type and the ones after it fix the constructor flags.
struct RemoteTime : TPostActionUpdateTime {
  RemoteTime() : TPostActionUpdateTime(false) {}
};
struct LocalTime : TPostActionUpdateTime {
  LocalTime() : TPostActionUpdateTime(true) {}
};
struct RemoteRename : TPostActionRenameFile {
  RemoteRename() : TPostActionRenameFile(false) {}
};
struct LocalRename : TPostActionRenameFile {
  LocalRename() : TPostActionRenameFile(true) {}
};
// Starts out as a move; the copy row turns Move off afterwards.
struct MoveAction : TPostActionMoveFile {
  MoveAction() : TPostActionMoveFile(true, true) {}
};
struct LocalDelete : TPostActionDeleteFile {
  LocalDelete() : TPostActionDeleteFile(true) {}
};
struct RemoteDelete : TPostActionDeleteFile {
  RemoteDelete() : TPostActionDeleteFile(false) {}
};

TEST(PostActionDescription, CaptionsFollowSettings) {
  // Offsets, conversions, directories and command lines show up only for an enabled action, and
  // some details depend on another: a sub-directory needs a directory, killing needs a wait, and
  // an offset must not be zero. The delete rows show their remark without enabling anything.
  const DescCase cases[] = {
      {"time, no offset", Make<RemoteTime>([](auto&) {}), "Update remote timestamp",
       "Update remote timestamp"},
      {"time with offset", Make<LocalTime>([](auto& a) { a.Offset = 2; }), "Update local timestamp",
       "Update local timestamp, add 2 hours"},
      {"time negative offset in days", Make<RemoteTime>([](auto& a) {
         // The wording does not change for a negative offset; the sign goes into the text as "add
         // -3 days".
         a.Offset = -3;
         a.OffsetType = otDays;
       }),
       "Update remote timestamp", "Update remote timestamp, add -3 days"},
      {"time disabled hides offset", Make<LocalTime>([](auto& a) {
         // Time actions start enabled, so this row has to switch one off, while rows for renaming,
         // moving, unzipping and running switch theirs on.
         a.Enabled = false;
         a.Offset = 5;
       }),
       "Update local timestamp", "Update local timestamp"},
      {"rename capitalize", Make<RemoteRename>([](auto& a) {
         a.Enabled = true;
         a.ConversionType = ncCapitalize;
       }),
       "Rename remote files", "Rename remote files, capitalize"},
      {"rename append number", Make<LocalRename>([](auto& a) {
         a.Enabled = true;
         a.ConversionType = ncAppendNumber;
       }),
       "Rename local files", "Rename local files, append number"},
      {"rename enabled without conversion", Make<LocalRename>([](auto& a) { a.Enabled = true; }),
       "Rename local files", "Rename local files, "},
      {"rename disabled", Make<LocalRename>([](auto& a) { a.ConversionType = ncUppercase; }),
       "Rename local files", "Rename local files"},
      {"move with directory", Make<MoveAction>([](auto& a) {
         a.Enabled = true;
         a.Directory = "/srv/done";
       }),
       "Move local files", "Move local files to \"/srv/done\""},
      {"copy without directory", Make<MoveAction>([](auto& a) {
         a.Enabled = true;
         a.Move = false;
       }),
       "Copy local files", "Copy local files"},
      {"move disabled hides directory", Make<MoveAction>([](auto& a) { a.Directory = "/x"; }),
       "Move local files", "Move local files"},
      {"delete remote", Make<RemoteDelete>([](auto&) {}), "Delete remote files",
       "Delete remote files (works like \"move\" operation)"},
      {"delete local in real time", Make<LocalDelete>([](auto& a) { a.ApplyRTMode = true; }),
       "Delete local files",
       "Delete local files (works like \"move\" operation) , also works in real time mode"},
      {"unzip with sub-folder", Make<TPostUnzipFile>([](auto& a) {
         a.Enabled = true;
         a.Directory = "/u";
         a.CreateSubdir = true;
       }),
       "Unzip files", "Unzip files to \"/u\" , create sub-directory"},
      {"unzip without directory", Make<TPostUnzipFile>([](auto& a) {
         a.Enabled = true;
         a.CreateSubdir = true;
       }),
       "Unzip files", "Unzip files"},
      {"run with wait and kill", Make<TPostRunProgram>([](auto& a) {
         a.Enabled = true;
         a.CommandLine = "/opt/my tool";
         a.Parameters = "%FILEPATH%";
         // The next row sets TimeoutKill without a wait, and its caption leaves out the kill as
         // well.
         a.WaitSeconds = 10;
         a.TimeoutKill = true;
       }),
       "Run a program",
       "Run a program \"/opt/my tool \" %FILEPATH%, wait 10 seconds, kill the process"},
      {"run without wait", Make<TPostRunProgram>([](auto& a) {
         a.Enabled = true;
         a.CommandLine = "/bin/true";
         a.TimeoutKill = true;
       }),
       "Run a program", "Run a program \"/bin/true \" "},
      {"run disabled", Make<TPostRunProgram>([](auto& a) { a.CommandLine = "/bin/true"; }),
       "Run a program", "Run a program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto action = c.make();
    EXPECT_EQ(action->Description(), c.full);
    // The short caption follows the settings too: the copy row changes Move after construction,
    // and by now BasicDesc has to say "Copy".
    EXPECT_EQ(action->BasicDesc, c.basic);
  }
}

TEST(PostActionRules, ValidityAndEffectiveConversion) {
  TPostActionRenameFile rename(true);
  EXPECT_FALSE(rename.Valid());
  // Validity asks whether the settings are complete, not whether the slot is enabled, so a
  // disabled rename with a conversion is valid.
  rename.ConversionType = ncUppercase;
  EXPECT_TRUE(rename.Valid());
  // A disabled slot converts nothing even though it still stores a choice.
  EXPECT_EQ(rename.EffectiveConversion(), ncNone);
  rename.Enabled = true;
  EXPECT_EQ(rename.EffectiveConversion(), ncUppercase);

  TPostActionMoveFile move(true, false);
  TPostUnzipFile unzip;
  TPostRunProgram run;
  EXPECT_FALSE(move.Valid());
  EXPECT_FALSE(unzip.Valid());
  EXPECT_FALSE(run.Valid());
  move.Directory = unzip.Directory = run.CommandLine = "/x";
  EXPECT_TRUE(move.Valid());
  EXPECT_TRUE(unzip.Valid());
  EXPECT_TRUE(run.Valid());
  // A delete has nothing to fill in and is valid from the start.
  EXPECT_TRUE(TPostActionDeleteFile(false).Valid());
}

TEST(PostActionRules, ActionsWithoutOwnExecutionReportFailure) {
  TPostActionDeleteFile del(true);
  TPostAction& base = del;
  // A delete has no execution of its own, so Execute returns false and puts the caption into
  // ErrorMessage. A caller that runs such an action by mistake gets a message instead of a false
  // success.
  EXPECT_FALSE(base.Execute({{"%FILEPATH%", "/tmp/a"}}));
  EXPECT_NE(base.ErrorMessage.find("Delete local files"), std::string::npos);
}

TEST(PostActionRules, DirectoryMacrosExpandAtTheGivenMoment) {
  TPostActionMoveFile move(true, true);
  TPostUnzipFile unzip;
  move.Directory = unzip.Directory = "/backup/%YEAR4%-%MONTH2%/%day2%";
  TDateTime moment = EncodeDateTime(2024, 3, 5, 10, 0, 0);
  move.ExpandDirectoryVariables(moment);
  unzip.ExpandDirectoryVariables(moment);
  // The expanded path goes into RealDirectory, while Directory keeps the macros and can be
  // expanded again at another moment. "%day2%" stays because macro names are matched in exact
  // case.
  EXPECT_EQ(move.RealDirectory, "/backup/2024-03/%day2%");
  EXPECT_EQ(unzip.RealDirectory, move.RealDirectory);
  EXPECT_EQ(move.Directory, "/backup/%YEAR4%-%MONTH2%/%day2%");
}

// ---------------------------------------------------------------- run program

struct ArgCase {
  const char* name;
  const char* parameters;
  std::string file;
  std::vector<std::string> words;  // argv after the program
};

// The parameter text is split into words first, and values are put in afterwards, so a blank or
// quote in a file name cannot start a new argument. Macros are expanded in the typed text but not
// in the inserted value: "%YEAR4%%MONTH2%-%FILEPATH%" becomes "202403-" followed by the file name,
// with its own "%YEAR4%" untouched.
TEST(PostRunProgram, ParametersAreSplitBeforeValuesGoIn) {
  const std::string hostile = "/tmp/a b/it's \"q\" $(touch x); `y` & z.txt";
  const TDateTime moment = EncodeDateTime(2024, 3, 5, 10, 0, 0);
  // The URL row differs from ExpandMacros on a path: here the double slash stays although a macro
  // was expanded.
  const ArgCase cases[] = {
      {"value with blanks, quotes and shell text stays one word", "%FILEPATH%", hostile, {hostile}},
      {"quoted key, case ignored, next to other words",
       "-v \"--in=%filepath%\" -o \"out dir\"",
       "/d/f.txt",
       {"-v", "--in=/d/f.txt", "-o", "out dir"}},
      {"key twice in one word", "%FILEPATH%:%FilePath%", "/a", {"/a:/a"}},
      {"macros expand around the value, not inside it",
       "%YEAR4%%MONTH2%-%FILEPATH%",
       "/x/%YEAR4% file",
       {"202403-/x/%YEAR4% file"}},
      {"slashes around a macro stay as typed",
       "--url=http://h//%YEAR4%/%NOSUCHMACRO%",
       "",
       {"--url=http://h//2024/%NOSUCHMACRO%"}},
      {"escaped quote and empty argument", R"(a\"b "" c)", "", {"a\"b", "", "c"}},
      {"no parameters", "", "/f", {}},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPostRunProgram run;
    run.CommandLine = "/opt/my tools/handler";
    run.Parameters = c.parameters;
    // The program path is one argument as it stands; its blank does not split it and it needs no
    // quotes.
    std::vector<std::string> expected = {"/opt/my tools/handler"};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(run.Arguments({{"%FILEPATH%", c.file}}, moment), expected);
  }
}

class PostRunProgramStart : public ::testing::Test {
 protected:
  // A script at a path with a blank that records its arguments, one a line.
  std::string Script(const std::string& body) {
    // The blank in the folder name makes each test that uses this script also check that the
    // program path is not split.
    const std::string path = dir_.file("my tools/record.sh");
    std::filesystem::create_directories(dir_.file("my tools"));
    test::WriteAll(path, "#!/bin/sh\n" + body);
    // The script is started directly as a program, so it needs the execute permission.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(PostRunProgramStart, ProgramGetsTheFileAsOneArgumentAndIsWaitedFor) {
  TPostRunProgram run;
  run.Enabled = true;
  // The loop prints each argument on its own line, so a file name that had been split would show
  // up as extra lines.
  run.CommandLine = Script("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n");
  run.Parameters = "first %FILEPATH%";
  // The wait matters for the check below: without it the output could be read before the script
  // has written it.
  run.WaitSeconds = 20;
  const std::string out = dir_.file("args.txt");
  const std::string file = dir_.file("x y;$(id).zip");
  {
    // The child inherits OUT from this process, so the variable has to be set while Execute runs.
    test::ScopedEnv out_env("OUT", out);
    EXPECT_TRUE(run.Execute({{"%FILEPATH%", file}}));
  }
  EXPECT_EQ(test::ReadAll(out), "first\n" + file + "\n");
  EXPECT_EQ(run.ErrorMessage, "");
}

TEST_F(PostRunProgramStart, TimeoutKillEndsTheProgram) {
  TPostRunProgram run;
  run.Enabled = true;
  // The shell writes its own process id and then exec replaces it with sleep under the same id, so
  // the id in the file is that of the process to be killed.
  run.CommandLine = Script("echo $$ > \"$1\"\nexec sleep 60\n");
  run.Parameters = "%FILEPATH%";
  run.WaitSeconds = 1;
  run.TimeoutKill = true;
  const std::string pid_file = dir_.file("pid");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.Execute({{"%FILEPATH%", pid_file}}));
  // The limit lies well above the one-second wait and well below the sixty seconds of sleep, so a
  // program that was waited for to its end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const TProcessId pid = std::stoll(test::ReadAll(pid_file));
  // Execute reports success even after a kill, so the end of the process is checked separately.
  EXPECT_TRUE(WaitProcessIdEnd(pid, 5000));
}

TEST_F(PostRunProgramStart, MissingProgramFailsWithItsText) {
  TPostRunProgram run;
  run.Enabled = true;
  run.CommandLine = dir_.file("no such program");
  run.Parameters = "%FILEPATH%";
  EXPECT_FALSE(run.Execute({{"%FILEPATH%", "/f"}}));
  // The message is made of a fixed start, the full caption and the system's text for the error.
  // The caption brings the blank before the closing quote, so a change to the caption changes this
  // text too.
  EXPECT_EQ(run.ErrorMessage, "Failed to execute action : Run a program \"" + run.CommandLine +
                                  " \" %FILEPATH%, error message: " + SysErrorMessage(ENOENT));
}

class PostActionKeys : public ::testing::Test {
 protected:
  std::string File() const { return dir_.file("p.profile"); }
  test::TempDir dir_;
};

TEST_F(PostActionKeys, AbsentKeysGiveSlotDefaults) {
  Slots s;
  // Values that differ from every default, so a key that is not read shows.
  for (TPostAction* a : s.View().All()) a->Enabled = !a->Enabled;
  s.update_remote.OffsetType = otYears;
  s.move_local.Move = true;
  s.move_after_dl.Move = false;
  s.del_local.Immediately = false;
  s.run.HideWindow = false;
  s.run.CommandLine = "x";
  {
    // Nothing has written this file, so each value read here comes from a default.
    TIniFileEx ini(File());
    s.View().Load(ini, kSection);
  }
  EXPECT_TRUE(s.update_remote.Enabled);
  EXPECT_TRUE(s.update_local.Enabled);
  EXPECT_EQ(s.update_remote.OffsetType, otHours);
  EXPECT_FALSE(s.rename_remote.Enabled);
  EXPECT_FALSE(s.move_local.Enabled);
  // Both move slots have the same type but different defaults for Move, taken from their
  // constructors.
  EXPECT_FALSE(s.move_local.Move);
  EXPECT_TRUE(s.move_after_dl.Move);
  EXPECT_TRUE(s.del_local.Immediately);
  EXPECT_FALSE(s.del_remote.Enabled);
  EXPECT_FALSE(s.unzip.Enabled);
  EXPECT_FALSE(s.run.Enabled);
  EXPECT_TRUE(s.run.HideWindow);
  EXPECT_EQ(s.run.CommandLine, "");
}

TEST_F(PostActionKeys, HandWrittenFileFillsTheMatchingSlots) {
  // Good values are mixed with bad ones: a word as an offset, a unit of 9 and a conversion of 12.
  // The bad ones must fall back without disturbing the keys around them.
  test::WriteAll(File(),
                 "[1234]\r\n"
                 "updateLocalTime=0\r\nremoteOffset=-2\r\nRemoteOffsetType=1\r\n"
                 "updateRemoteTime=1\r\nlocalOffset=abc\r\nLocalOffsetType=9\r\n"
                 "uploadConversion=3\r\nuploadConversionEnabled=1\r\n"
                 "downloadConversion=12\r\ndownloadConversionEnabled=1\r\n"
                 "MoveLocal=1\r\nMoveLocalNow=0\r\nMoveLocalDir=/out/%YEAR4%\r\nMove=1\r\n"
                 "DeleteLocal=1\r\nDeleteLocalRT=1\r\n"
                 "MoveLocalAfterDl=1\r\nMoveLocalAfterDl_MoveOp=0\r\nMoveLocalAfterDlDir=/in\r\n"
                 "DeleteRemote=1\r\nDeleteRemoteNow=0\r\n"
                 "UnzipAfterDl=1\r\nUnzipAfterDlDir=/z\r\nUnzipAfterDlCreateSubdir=1\r\n"
                 "RunProgramAfterDl=1\r\nRunProgramCmdLine=/bin/p\r\nRunProgramParam=-v\r\n"
                 "RunProgramSeconds=30\r\nRunProgramKill=1\r\nRunProgramHide=0\r\n");
  Slots s;
  {
    TIniFileEx ini(File());
    s.View().Load(ini, kSection);
  }
  // The remote time slot lives under "updateLocalTime" and the local one
  // under "updateRemoteTime".
  EXPECT_FALSE(s.update_remote.Enabled);
  // Only the two enabling keys are crossed; the remote offset and its unit belong to the remote
  // slot, as their names say.
  EXPECT_EQ(s.update_remote.Offset, -2);
  EXPECT_EQ(s.update_remote.OffsetType, otMinutes);
  EXPECT_TRUE(s.update_local.Enabled);
  EXPECT_EQ(s.update_local.Offset, 0);            // not a number
  EXPECT_EQ(s.update_local.OffsetType, otHours);  // no such unit
  // The upload conversion belongs to the remote rename and the download conversion to the local
  // one.
  EXPECT_EQ(s.rename_remote.ConversionType, ncUppercase);
  EXPECT_TRUE(s.rename_remote.Enabled);
  EXPECT_EQ(s.rename_local.ConversionType, ncNone);  // no such conversion
  EXPECT_TRUE(s.move_local.Enabled);
  EXPECT_FALSE(s.move_local.Immediately);
  EXPECT_EQ(s.move_local.Directory, "/out/%YEAR4%");
  // The plain "Move" key belongs to this slot; the slot for downloaded files has its own key
  // ending in "_MoveOp".
  EXPECT_TRUE(s.move_local.Move);
  EXPECT_TRUE(s.del_local.Enabled);
  // The file has no DeleteLocalNow key, so this is the default, unlike DeleteRemoteNow, which is
  // written as 0.
  EXPECT_TRUE(s.del_local.Immediately);
  EXPECT_TRUE(s.del_local.ApplyRTMode);
  EXPECT_TRUE(s.move_after_dl.Enabled);
  EXPECT_FALSE(s.move_after_dl.Move);
  EXPECT_EQ(s.move_after_dl.Directory, "/in");
  EXPECT_TRUE(s.del_remote.Enabled);
  EXPECT_FALSE(s.del_remote.Immediately);
  EXPECT_TRUE(s.unzip.Enabled);
  EXPECT_EQ(s.unzip.Directory, "/z");
  EXPECT_TRUE(s.unzip.CreateSubdir);
  EXPECT_TRUE(s.run.Enabled);
  EXPECT_EQ(s.run.CommandLine, "/bin/p");
  EXPECT_EQ(s.run.Parameters, "-v");
  EXPECT_EQ(s.run.WaitSeconds, 30);
  EXPECT_TRUE(s.run.TimeoutKill);
  EXPECT_FALSE(s.run.HideWindow);
}

TEST_F(PostActionKeys, SaveWritesEveryKeyInFileOrderAndReadsBack) {
  Slots s;
  s.update_remote.Offset = 4;
  s.update_remote.OffsetType = otDays;
  s.update_local.Enabled = false;
  s.update_local.Offset = -1;
  s.rename_remote.Enabled = true;
  s.rename_remote.ConversionType = ncLowercase;
  s.move_local.Enabled = true;
  s.move_local.Directory = "/a b";
  s.move_local.Move = true;
  s.del_local.ApplyRTMode = true;
  s.move_after_dl.Enabled = true;
  s.move_after_dl.Directory = "/c";
  s.del_remote.Immediately = false;
  s.unzip.Directory = "/z";
  s.unzip.CreateSubdir = true;
  s.run.Enabled = true;
  s.run.CommandLine = "/bin/x";
  s.run.Parameters = "\"%FILEPATH%\"";
  s.run.WaitSeconds = 7;
  {
    TIniFileEx ini(File());
    s.View().Save(ini, kSection);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError();
  }
  TIniFileEx ini(File());
  // The order is part of the check, since ReadSection returns a list and the comparison goes item
  // by item. The keys for the upload side come first, then those for the download side, and
  // "updateRemoteTime" stands in the second group because it belongs to the local time slot.
  const TStringList expected = {"updateLocalTime",
                                "remoteOffset",
                                "RemoteOffsetType",
                                "uploadConversion",
                                "uploadConversionEnabled",
                                "MoveLocal",
                                "MoveLocalNow",
                                "MoveLocalDir",
                                "Move",
                                "DeleteLocal",
                                "DeleteLocalNow",
                                "DeleteLocalRT",
                                "updateRemoteTime",
                                "localOffset",
                                "LocalOffsetType",
                                "downloadConversion",
                                "downloadConversionEnabled",
                                "MoveLocalAfterDl_MoveOp",
                                "MoveLocalAfterDl",
                                "MoveLocalAfterDlDir",
                                "DeleteRemote",
                                "DeleteRemoteNow",
                                "UnzipAfterDl",
                                "UnzipAfterDlDir",
                                "UnzipAfterDlCreateSubdir",
                                "RunProgramAfterDl",
                                "RunProgramCmdLine",
                                "RunProgramParam",
                                "RunProgramSeconds",
                                "RunProgramKill",
                                "RunProgramHide"};
  EXPECT_EQ(ini.ReadSection(kSection), expected);

  Slots r;
  r.View().Load(ini, kSection);
  // Both views list their slots in the same order, so equal indexes mean the same slot. The
  // pointers lead into s and r and stay good after the temporary views are gone.
  std::vector<TPostAction*> a = s.View().All(), b = r.View().All();
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i]->Enabled, b[i]->Enabled);
    // The caption compares several settings at once, but it hides those of a disabled action. The
    // offset of update_local and the unzip directory therefore need their own checks below.
    EXPECT_EQ(a[i]->Description(), b[i]->Description());
  }
  EXPECT_EQ(r.update_local.Offset, -1);
  EXPECT_EQ(r.update_remote.OffsetType, otDays);
  EXPECT_TRUE(r.del_local.ApplyRTMode);
  EXPECT_FALSE(r.del_remote.Immediately);
  EXPECT_EQ(r.unzip.Directory, "/z");
  // The quotes are part of the value, so a reader that strips a surrounding pair would lose them.
  EXPECT_EQ(r.run.Parameters, "\"%FILEPATH%\"");
  EXPECT_TRUE(r.run.HideWindow);
}

TEST_F(PostActionKeys, EveryTableRowSurvivesSaveAndLoad) {
  // The check walks the settings table itself, so a row added there is covered without a change
  // here.
  const auto& rows = PostActionSettingRows();
  Slots saved, loaded;
  TPostActionSlots saved_view = saved.View(), loaded_view = loaded.View();
  // The untouched values have to be taken before SetEveryRowAway changes the slots; they are the
  // reference for telling a changed setting from one that stayed at its default.
  const auto fresh = test::RowValues(rows, saved_view);
  test::SetEveryRowAway(rows, fresh, saved_view);
  {
    TIniFileEx ini(File());
    saved_view.Save(ini, kSection);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError();
  }
  TIniFileEx ini(File());
  // The values go into a second set of slots, so a key that was never saved or never read cannot
  // hide behind a value still in memory.
  loaded_view.Load(ini, kSection);
  test::ExpectEveryRowKept(rows, fresh, test::RowValues(rows, saved_view), loaded_view);
}

TEST_F(PostActionKeys, DisabledDownloadRenameIsStoredWithoutConversion) {
  Slots s;
  // The slot is left disabled, which makes the saved conversion ncNone although the object holds
  // another choice.
  s.rename_local.ConversionType = ncAppendNumber;
  s.rename_remote.ConversionType = ncUppercase;  // the upload slot keeps its choice
  {
    TIniFileEx ini(File());
    s.View().Save(ini, kSection);
    ASSERT_TRUE(ini.UpdateFile());
  }
  TIniFileEx ini(File());
  EXPECT_EQ(ini.ReadInteger(kSection, "downloadConversion", -1), ncNone);
  EXPECT_EQ(ini.ReadInteger(kSection, "uploadConversion", -1), ncUppercase);
  // Saving writes the reduced value to the file but leaves the object's own choice as it was.
  EXPECT_EQ(s.rename_local.ConversionType, ncAppendNumber);
}

}  // namespace
}  // namespace tw
