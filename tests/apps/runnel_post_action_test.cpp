// Whole runs with post actions and source clean-up against the loopback
// servers: what each setting does to both trees, to the folders beside them
// and to the run's log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/runner_harness.h"
#include "core/filters.h"
#include "core/post_actions.h"

namespace tw::test {
namespace {

constexpr int kCommandLineRun = 3;

// A failed search prints the whole log, because the run happens in the runner and the log is the
// main trace of what it did. EXPECT rather than ASSERT lets the caller go on to its other checks.
void ExpectContains(const std::string& log, const std::string& text) {
  EXPECT_NE(log.find(text), std::string::npos) << "missing: " << text << "\nlog:\n" << log;
}

// Compares the two trees as a whole, so an unexpected entry fails the test just as a missing one
// does. Folders are entries of their own, with a trailing slash and empty content; this is how a
// folder left behind after its files went is noticed.
void ExpectTree(const std::string& root, const Tree& expected, const char* what) {
  const Tree t = ReadTree(root);
  EXPECT_EQ(t, expected) << what << ":\n" << Show(t) << "expected:\n" << Show(expected);
}

// Whole seconds, or -1 when the path can't be read. A missing file on one side or both therefore
// can't produce the exact differences the time tests expect: two missing files give 0, not 7200.
int64_t MTime(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// Builds an archive on disk and returns its bytes, ready to be put on a server as file content.
// The result is empty when the archive can't be opened for writing, so callers can check for that.
std::string ZipOf(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return std::string();
  for (const auto& [name, content] : files) {
    // The last argument, 0, leaves the buffer with its owner. libzip reads it only when the
    // archive is closed, so the strings in files must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // The entries are written out here; reading the file before this call would not give the
  // finished archive.
  zip_close(z);
  return ReadAll(path);
}

// Uses local time. tm_year counts from 1900, so 125 stands for 2025.
std::string ThisYear() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::to_string(1900 + tm.tm_year);
}

// ---------------------------------------------------------------- uploads

TEST(PostActionRun, DeleteLocalAfterUploadKeepsWhatTheRunDidNotConsume) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "PostDelLocal", "3101");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateRemote;
  p.PostDelLocal->Enabled = true;
  p.Exclude->Values().push_back("*.tmp");
  // RunRunner receives only the profile's ID, so the settings made above have to be saved before
  // the run starts.
  ASSERT_TRUE(setup.Save());
  Env& e = setup.env;
  e.PutLocal("a.txt", "a");
  e.PutLocal("sub/b.txt", "b");
  e.PutLocal("sub/deeper/c.txt", "c");
  e.PutLocal("held/y.txt", "y");
  e.PutLocal("held/x.tmp", "excluded, so never uploaded");

  // The code is 0 although the folder "held" can't be removed: a source folder that is still in
  // use is logged, but does not turn the run into a failure.
  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0);
  // The excluded file is the only copy: its folder must stay, the pair's
  // own folder too.
  ExpectTree(setup.local, {{"held/", ""}, {"held/x.tmp", "excluded, so never uploaded"}}, "local");
  EXPECT_TRUE(fs::is_directory(setup.local));
  ExpectTree(setup.remote_fs,
             {{"a.txt", "a"},
              {"held/", ""},
              {"held/y.txt", "y"},
              {"sub/", ""},
              {"sub/b.txt", "b"},
              {"sub/deeper/", ""},
              {"sub/deeper/c.txt", "c"}},
             "remote");

  const std::string log = ReadRunLog(setup);
  ExpectContains(log, "[Delete Local File] [OK]\t" + setup.local + "a.txt");
  ExpectContains(log, "[Delete Local File] [OK]\t" + setup.local + "sub/deeper/c.txt");
  // The line end is part of the search text. Without it, the text for "sub" would also match the
  // line for "sub/deeper", both searches would return the same position, and the order check below
  // would fail.
  const std::string deeper = "[Delete Local Folder] [OK]\t" + setup.local + "sub/deeper\n";
  const std::string sub = "[Delete Local Folder] [OK]\t" + setup.local + "sub\n";
  ExpectContains(log, deeper);
  ExpectContains(log, sub);
  EXPECT_LT(log.find(deeper), log.find(sub)) << "deepest folder first";
  ExpectContains(log,
                 "[Delete Local Folder] [Failed - Directory not empty]\t" + setup.local + "held\n");
}

// Moving or copying a transferred file to another local folder.
struct MoveCase {
  // Becomes part of the profile name and the suffix of the test name, so it has to consist of
  // characters that gtest accepts there.
  const char* name;
  bool move;
  Tree local_after;
  Tree target;  // the other folder afterwards
};

class ArchiveAfterUpload : public ::testing::TestWithParam<MoveCase> {};

// Checks three places after one upload: the server gets only what the filter lets through, the
// archive keeps the relative paths, and the local tree shows whether the sources were moved or
// copied.
TEST_P(ArchiveAfterUpload, SourcesLandBelowTheDatedFolder) {
  const MoveCase& c = GetParam();
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, std::string("PostArchive") + c.name, "3102");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateRemote;
  p.PostMoveLocal->Enabled = true;
  p.PostMoveLocal->Move = c.move;
  // The placeholder has to be expanded by the run; the test looks for the result in a folder named
  // after the current year, such as "archive/2025".
  p.PostMoveLocal->Directory = setup.scratch.path() + "archive/%YEAR4%";
  p.Exclude->Values().push_back("*.tmp");
  ASSERT_TRUE(setup.Save());
  setup.env.PutLocal("a.txt", "a");
  setup.env.PutLocal("sub/b.txt", "b");
  // Separates the two modes: a move leaves this excluded file where it is, whereas a copy takes it
  // into the archive along with its folder.
  setup.env.PutLocal("sub/keep.tmp", "never sent");

  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0);
  const Tree sent = {{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}};
  ExpectTree(setup.remote_fs, sent, "remote");
  ExpectTree(setup.scratch.path() + "archive/" + ThisYear(), c.target, "archive");
  ExpectTree(setup.local, c.local_after, "local");
  EXPECT_TRUE(fs::is_directory(setup.local));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveAfterUpload,
    // A move takes only what was sent, so the folder holding the excluded
    // file stays; a copy of a folder copies all of it.
    ::testing::Values(
        MoveCase{"Move",
                 true,
                 {{"sub/", ""}, {"sub/keep.tmp", "never sent"}},
                 {{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}}},
        MoveCase{
            "Copy",
            false,
            {{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}, {"sub/keep.tmp", "never sent"}},
            {{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}, {"sub/keep.tmp", "never sent"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sync method that deletes on one side what is missing on the other would
// take a removed source for a deletion and remove the only copy left.
struct KeptSourceCase {
  const char* name;
  TSyncMethodValue method;
  bool upload;  // the file starts locally, else on the server
  // Looked at only for uploads; the download cases always use deletion on the server.
  bool move;    // archive by moving, else delete the source
  // The notice the run must log when it leaves the sources in place in spite of the setting.
  const char* log_text;
};

class SourceKept : public ::testing::TestWithParam<KeptSourceCase> {};

// Each case pairs a post action that removes the source with a sync method that carries deletions
// over to the other side. The runs must succeed, ignore the removal and say so in the log.
TEST_P(SourceKept, TheNextRunDeletesNothing) {
  const KeptSourceCase& c = GetParam();
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, std::string("PostKept") + c.name, "3109");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = c.method;
  if (!c.upload)
    p.PostDelRemote->Enabled = true;
  else if (c.move) {
    p.PostMoveLocal->Enabled = true;
    p.PostMoveLocal->Move = true;
    p.PostMoveLocal->Directory = setup.scratch.path() + "archive";
  } else {
    p.PostDelLocal->Enabled = true;
  }
  ASSERT_TRUE(setup.Save());
  if (c.upload)
    setup.env.PutLocal("a.txt", "only copy");
  else
    setup.env.PutRemote("a.txt", "only copy");
  const Tree both = {{"a.txt", "only copy"}};

  // One run would not be enough. If the first removed the local a.txt after uploading it, both
  // files would be lost only in the second, which would take the gap for a deletion and remove the
  // server's copy. Checking after each run shows which one went wrong.
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0) << "run " << run;
    ExpectTree(setup.local, both, "local");
    ExpectTree(setup.remote_fs, both, "remote");
  }
  ExpectContains(ReadRunLog(setup), c.log_text);
  // With the source kept, the move has to act as a copy: the archive is filled even though a.txt
  // is still in the local folder.
  if (c.move) ExpectTree(setup.scratch.path() + "archive", both, "archive holds a copy");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceKept,
    ::testing::Values(KeptSourceCase{"TwoWayDeleteLocal", smvBiSync, true, false,
                                     "The local sources stay after upload"},
                      KeptSourceCase{"MirrorUploadMove", smvUpdateRemoteDelete, true, true,
                                     "The local sources stay after upload"},
                      KeptSourceCase{"MirrorDownloadDeleteRemote", smvUpdateLocalDelete, false,
                                     false, "The remote sources stay after download"},
                      KeptSourceCase{"TwoWayDeleteRemote", smvBiSync, false, false,
                                     "The remote sources stay after download"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- downloads

class DeleteRemoteAfterDownload : public ::testing::TestWithParam<Proto> {};

// The download counterpart of the local deletion test, run over FTP and SFTP because the folders
// are removed through the server, whose replies differ by protocol.
TEST_P(DeleteRemoteAfterDownload, RemoteSourcesGoExceptFoldersStillHoldingFiles) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, GetParam(), std::string("PostDelRemote") + ProtoName(GetParam()), "3103");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateLocal;
  p.PostDelRemote->Enabled = true;
  p.Exclude->Values().push_back("*.tmp");
  ASSERT_TRUE(setup.Save());
  Env& e = setup.env;
  e.PutRemote("r.txt", "r");
  e.PutRemote("d/s.txt", "s");
  e.PutRemote("d/e/t.txt", "t");
  e.PutRemote("held/y.txt", "y");
  // Excluded and thus present only on the server, so "held" must survive there while "d" and "d/e"
  // go once they are empty.
  e.PutRemote("held/x.tmp", "not downloaded");

  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0);
  ExpectTree(setup.local,
             {{"r.txt", "r"},
              {"d/", ""},
              {"d/s.txt", "s"},
              {"d/e/", ""},
              {"d/e/t.txt", "t"},
              {"held/", ""},
              {"held/y.txt", "y"}},
             "local");
  ExpectTree(setup.remote_fs, {{"held/", ""}, {"held/x.tmp", "not downloaded"}}, "remote");
  EXPECT_TRUE(fs::is_directory(setup.remote_fs));

  const std::string log = ReadRunLog(setup);
  // Unlike the local and remote_fs paths, remote_name has no trailing slash, so the separator is
  // added here.
  ExpectContains(log, "[Delete Remote File] [OK]\t" + setup.remote_name + "/r.txt");
  ExpectContains(log, "[Delete Remote Folder] [OK]\t" + setup.remote_name + "/d/e");
  // The match stops before the server's own error text, which keeps the check independent of how
  // each server words it.
  ExpectContains(log, "[Delete Remote Folder] [Failed - Delete remote source folder... Failed! - ");
}

INSTANTIATE_TEST_SUITE_P(Both, DeleteRemoteAfterDownload,
                         ::testing::Values(Proto::kFtp, Proto::kSftp),
                         [](const auto& info) { return std::string(ProtoName(info.param)); });

// The download gets a free name instead of replacing the local file: "a.txt" is taken, so the
// server's version arrives as "a_1.txt".
TEST(PostActionRun, AppendNumberLeavesTheExistingFileAlone) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "PostNumbered", "3104");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateLocal;
  p.PostRenameLocal->Enabled = true;
  p.PostRenameLocal->ConversionType = ncAppendNumber;
  ASSERT_TRUE(setup.Save());
  setup.env.PutLocal("a.txt", "mine");
  setup.env.PutRemote("a.txt", "theirs, newer");

  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0);
  ExpectTree(setup.local, {{"a.txt", "mine"}, {"a_1.txt", "theirs, newer"}}, "local");
}

TEST(PostActionRun, LocalTimeOffsetIsAddedToTheRemoteTime) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "PostTimeOffset", "3105");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateLocal;
  p.PostUpdateLocalTime->Enabled = true;
  p.PostUpdateLocalTime->Offset = 2;
  p.PostUpdateLocalTime->OffsetType = otHours;
  ASSERT_TRUE(setup.Save());
  setup.env.PutRemote("t.txt", "t");

  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0);
  // The server's file is the reference: two hours of offset must make the local copy exactly 7200
  // seconds later, however long the run took.
  EXPECT_EQ(MTime(setup.local + "t.txt") - MTime(setup.remote_fs + "t.txt"), 2 * 3600);
}

// Upload side: the server's copy takes the converted name and the local
// time plus the offset, and the next run finds both sides in step.
TEST(PostActionRun, UploadNameConversionAndRemoteTimeOffset) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "PostUploadNames", "3110");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateRemote;
  p.PostRenameRemote->Enabled = true;
  p.PostRenameRemote->ConversionType = ncCapitalize;
  p.PostUpdateRemoteTime->Enabled = true;
  p.PostUpdateRemoteTime->Offset = -1;
  p.PostUpdateRemoteTime->OffsetType = otDays;
  ASSERT_TRUE(setup.Save());
  setup.env.PutLocal("my file name.txt", "m");

  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0);
  ExpectTree(setup.remote_fs, {{"My File Name.txt", "m"}}, "remote");
  // An offset of minus one day makes the server's copy older, so local minus remote is positive:
  // 86400 seconds.
  EXPECT_EQ(MTime(setup.local + "my file name.txt") - MTime(setup.remote_fs + "My File Name.txt"),
            24 * 3600);

  // Neither the changed name nor the shifted time may look like a difference now. Otherwise each
  // run would send the file again.
  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 0);
  const std::string log = ReadRunLog(setup);
  // The log holds both runs, and the first one rightly contains an upload. Cutting at the last
  // "PROFILE:" leaves only the second run for the checks below.
  const std::string second = log.substr(log.rfind("PROFILE:"));
  // The open bracket without a closing one matches every action tag that begins this way.
  EXPECT_EQ(second.find("[Upload"), std::string::npos) << second;
  EXPECT_EQ(second.find("[Update"), std::string::npos) << second;
  ExpectTree(setup.remote_fs, {{"My File Name.txt", "m"}}, "remote after the second run");
}

struct UnzipCase {
  const char* name;
  // When set, each archive gets a folder named after it without the extension: "pkg/site.ZIP" goes
  // to "pkg/site/" instead of "pkg/".
  bool create_subdir;
  Tree unzipped;
};

class UnzipAfterDownload : public ::testing::TestWithParam<UnzipCase> {};

TEST_P(UnzipAfterDownload, ZipArchivesAreExtractedBelowTheirRelativeFolder) {
  const UnzipCase& c = GetParam();
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, std::string("PostUnzip") + c.name, "3106");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateLocal;
  p.PostUnzipLocal->Enabled = true;
  p.PostUnzipLocal->Directory = setup.scratch.path() + "unz";
  p.PostUnzipLocal->CreateSubdir = c.create_subdir;
  ASSERT_TRUE(setup.Save());
  // The third entry climbs out of its folder with "..". It must be refused while the two ordinary
  // entries are still extracted.
  const std::string site =
      ZipOf(setup.scratch.path() + "site.zip",
            {{"index.html", "<h1>"}, {"css/a.css", "c"}, {"../escape.txt", "x"}});
  const std::string other = ZipOf(setup.scratch.path() + "other.zip", {{"no.txt", "no"}});
  ASSERT_FALSE(site.empty());
  // The upper-case extension must still be recognised as a zip archive.
  setup.env.PutRemote("pkg/site.ZIP", site);
  // A genuine archive under another extension. It must not be unpacked, so "no.txt" appears in
  // neither expected tree.
  setup.env.PutRemote("site.zip.bak", other);

  // The refused entry is work left undone: the run is not a success.
  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun), 1);
  ExpectTree(setup.scratch.path() + "unz", c.unzipped, "unzipped");
  // Covers an entry resolved against the unzip folder itself, which would land beside it. One
  // resolved against "pkg/" or "pkg/site/" would stay inside "unz" and show up in the tree
  // comparison above.
  EXPECT_FALSE(fs::exists(setup.scratch.path() + "escape.txt"));
  ExpectContains(ReadRunLog(setup), "entry refused: ../escape.txt");
  // The archive itself is downloaded as usual.
  EXPECT_EQ(ReadAll(setup.local + "pkg/site.ZIP"), site);
}

INSTANTIATE_TEST_SUITE_P(Table, UnzipAfterDownload,
                         ::testing::Values(UnzipCase{"Flat",
                                                     false,
                                                     {{"pkg/", ""},
                                                      {"pkg/index.html", "<h1>"},
                                                      {"pkg/css/", ""},
                                                      {"pkg/css/a.css", "c"}}},
                                           UnzipCase{"Subdir",
                                                     true,
                                                     {{"pkg/", ""},
                                                      {"pkg/site/", ""},
                                                      {"pkg/site/index.html", "<h1>"},
                                                      {"pkg/site/css/", ""},
                                                      {"pkg/site/css/a.css", "c"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Serves as the expected content of the target in both modes and, for a copy, of the local folder
// as well.
const Tree kMovedDownloads = {{"x.txt", "x"}, {"d/", ""}, {"d/y.txt", "y"}};

class MoveAfterDownload : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveAfterDownload, FilesLandAtTheirRelativePath) {
  const MoveCase& c = GetParam();
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, std::string("PostMoveDl") + c.name, "3107");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateLocal;
  p.PostMoveLocalAfterDownload->Enabled = true;
  p.PostMoveLocalAfterDownload->Move = c.move;
  p.PostMoveLocalAfterDownload->Directory = setup.scratch.path() + "moved";
  ASSERT_TRUE(setup.Save());
  setup.env.PutRemote("x.txt", "x");
  setup.env.PutRemote("d/y.txt", "y");
  setup.env.PutLocal("d/y.txt", "replaced");  // an existing file is overwritten
  fs::create_directories(setup.scratch.path() + "moved/d");
  // The target already holds this file, so the action must overwrite it: "y" is expected there
  // afterwards, not "old copy".
  WriteAll(setup.scratch.path() + "moved/d/y.txt", "old copy");

  RunRunner(p.ID, kCommandLineRun);
  ExpectTree(setup.scratch.path() + "moved", c.target, "moved");
  ExpectTree(setup.local, c.local_after, "local");
}

// Moving takes the files only, which leaves the local folder "d" behind, empty.
INSTANTIATE_TEST_SUITE_P(Table, MoveAfterDownload,
                         ::testing::Values(MoveCase{"Move", true, {{"d/", ""}}, kMovedDownloads},
                                           MoveCase{"Copy", false, kMovedDownloads,
                                                    kMovedDownloads}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- programs

TEST(PostActionRun, ProgramGetsEachDownloadedFileAsOneArgument) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "PostRunProgram", "3108");
  // Two workers may run it at once: one append per run keeps lines whole.
  const std::string script = setup.scratch.path() + "my tools/record.sh";
  fs::create_directories(setup.scratch.path() + "my tools");
  // printf repeats its format for each argument, so every argument ends up in its own brackets and
  // a wrongly split path would show as an extra pair. OUT reaches the script through the
  // environment given to RunRunner.
  WriteAll(script,
           "#!/bin/sh\nline=$(printf '[%s]' \"$@\")\nprintf '%s\\n' \"$line\" >> \"$OUT\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string out = setup.scratch.path() + "argv.txt";
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateLocal;
  p.PostRunProgram->Enabled = true;
  p.PostRunProgram->CommandLine = script;
  // The placeholder stands without quotes, yet a path containing spaces must still arrive as a
  // single argument.
  p.PostRunProgram->Parameters = "%FILEPATH% second";
  // The output is read as soon as the run returns, so the run has to wait for the script to
  // finish.
  p.PostRunProgram->WaitSeconds = 30;
  ASSERT_TRUE(setup.Save());
  setup.env.PutRemote("x y.txt", "1");
  // A shell would split this name at the semicolon and execute the part in parentheses. Finding it
  // unchanged in the output shows that the path was passed on literally.
  setup.env.PutRemote("semi;$(id).txt", "2");

  EXPECT_EQ(RunRunner(p.ID, kCommandLineRun, {"OUT=" + out}), 0);
  const std::string argv = ReadAll(out);
  ExpectContains(argv, "[" + setup.local + "x y.txt][second]\n");
  ExpectContains(argv, "[" + setup.local + "semi;$(id).txt][second]\n");
  // Two files, two lines: the program ran once per download and no name was broken over several
  // lines.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), '\n'), 2);
}

TEST(PostActionRun, MissingProgramIsReportedInTheLog) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "PostRunMissing", "3109");
  TProfile& p = *setup.profile;
  p.SyncMethod.Value = smvUpdateLocal;
  p.PostRunProgram->Enabled = true;
  p.PostRunProgram->CommandLine = setup.scratch.path() + "no such program";
  p.PostRunProgram->Parameters = "%FILEPATH%";
  ASSERT_TRUE(setup.Save());
  setup.env.PutRemote("f.txt", "f");

  RunRunner(p.ID, kCommandLineRun);
  // The file itself is downloaded; the program's failure is the log's.
  ExpectTree(setup.local, {{"f.txt", "f"}}, "local");
  // The message quotes the command line with a space before the closing quote and shows the
  // parameters unexpanded, followed by the system's text for a missing file.
  ExpectContains(ReadRunLog(setup), "Failed to execute action : Run a program \"" +
                                        p.PostRunProgram->CommandLine +
                                        " \" %FILEPATH%, error message: No such file or directory");
}

}  // namespace
}  // namespace tw::test
