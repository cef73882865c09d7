/*
 * Exercises the helpers for macros, paths, sizes and short texts, and the ones that reach the
 * system: folder locks, share logon, opening a folder and powering off. Tables feed the pure
 * helpers, while the system ones work in temporary folders, with a fake command runner or a small
 * script in place of the real tool. Debug output goes to a scratch configuration folder, where
 * some tests read it back. The command runner, the systemctl path, debug mode and environment
 * variables belong to the whole process, so a test that changes one has to put it back.
 */
#include "core/path_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/debug.h"
#include "core/str_utils.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

TEST(ExpandMacrosTest, DateAndTimeMacrosInExactCase) {
  TDateTime moment = EncodeDateTime(2024, 3, 5, 9, 7, 3);
  EXPECT_EQ(ExpandMacros("/backup/%YEAR4%-%MONTH2%", moment), "/backup/2024-03");
  // The macros without a digit drop the leading zero. The date part is 24, 3, 5, 05 and the time
  // part 9, 09, 7, 07, 3, 03, run together.
  EXPECT_EQ(
      ExpandMacros("%YEAR2%%MONTH%%DAY%%DAY2%-%HOUR%%HOUR2%%MINUTE%%MINUTE2%%SECOND%%SECOND2%",
                   moment),
      "243505-909707303");
  EXPECT_EQ(ExpandMacros("/backup/%year4%-%Month2%", moment), "/backup/%year4%-%Month2%");
  // Program parameters go through the same expansion: a URL keeps its "//".
  EXPECT_EQ(ExpandMacros("--url=https://host//%YEAR4%/x", moment), "--url=https://host/2024/x");
  // Two-digit years keep their zero.
  EXPECT_EQ(ExpandMacros("%YEAR2%", EncodeDateTime(2005, 1, 1)), "05");
}

TEST(ExpandMacrosTest, EnvironmentVariablesAndUnknownMacros) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  TDateTime m = EncodeDateTime(2024, 3, 5);
  EXPECT_EQ(ExpandMacros("%HOME%x", m), std::string(home) + "x");
  EXPECT_EQ(ExpandMacros("/a/%TW_SURELY_NOT_SET_42%/b", m), "/a/%TW_SURELY_NOT_SET_42%/b");
  EXPECT_EQ(ExpandMacros("/a/%home%", m), "/a/%home%");
  // Runs from one "%" to the next, left to right: a stray "%" in front
  // swallows the opening "%" of a macro.
  EXPECT_EQ(ExpandMacros("50%YEAR4%%", m), "502024%");
  // The first two signs pair up around an empty name and are used up, so YEAR4 is left with a
  // closing sign alone and stays text.
  EXPECT_EQ(ExpandMacros("50%%YEAR4%", m), "50%%YEAR4%");
}

TEST(ExpandMacrosTest, CollapsesSeparatorsOnlyWhenSomethingLookedLikeAMacro) {
  TDateTime m = EncodeDateTime(2024, 3, 5);
  // The collapse covers the whole result, including the leading "//" of a share path.
  EXPECT_EQ(ExpandMacros("//srv/share/%DAY%//x", m), "/srv/share/5/x");
  // An unknown name between two signs is enough to set off the collapse; the single sign in
  // "/a//b%" is not.
  EXPECT_EQ(ExpandMacros("/a/%UNKNOWN%//b", m), "/a/%UNKNOWN%/b");
  EXPECT_EQ(ExpandMacros("/a//b", m), "/a//b");
  EXPECT_EQ(ExpandMacros("/a//b%", m), "/a//b%");
  EXPECT_EQ(ExpandMacros("", m), "");
}

TEST(PathUtilsTest, RemotePathHelpers) {
  struct {
    const char* in;
    const char* incl;
    const char* excl;
    const char* name;
    const char* parent;
  } cases[] = {
      {"/", "/", "/", "", "/"},
      {"/a", "/a/", "/a", "a", "/"},
      {"/a/", "/a/", "/a", "a", "/"},
      {"/a/b", "/a/b/", "/a/b", "b", "/a"},
      {"/a/b/", "/a/b/", "/a/b", "b", "/a"},
      {"a", "a/", "a", "a", "a"},
      {"ab", "ab/", "ab", "ab", ""},
      {"", "/", "", "", ""},
  };
  // A one-character path is its own parent, which keeps "/" at the root and also gives "a" for
  // "a". The longer "ab" has no slash, so its parent is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(IncludeTrailingSlash(c.in), c.incl) << c.in;
    EXPECT_EQ(ExcludeTrailingSlash(c.in), c.excl) << c.in;
    EXPECT_EQ(ExtractRemoteName(c.in), c.name) << c.in;
    EXPECT_EQ(ExtractRemoteParent(c.in), c.parent) << c.in;
  }
  EXPECT_EQ(CollapseSlashes("//a///b/"), "/a/b/");
  EXPECT_EQ(LongPath("/x/y"), "/x/y");
}

// A parent covers a path only up to a slash: "/site/a" is a text prefix of "/site/ab" but not its
// folder. An empty string on either side gives false, so an unset folder does not cover everything
// the way "/" does.
TEST(PathUtilsTest, IsSameOrSubPath) {
  struct {
    const char* parent;
    const char* path;
    bool result;
    bool ignoring_case = false;
  } cases[] = {
      {"/site/a", "/site/ab", false},
      {"/site/a", "/site/a/b", true},
      {"/site/a/", "/site/a", true},
      {"/Site/A", "/site/a/b", false},  // another folder
      {"/Site/A", "/Site/A/b", true},
      {"/Site/A", "/site/a/b", true, true},
      {"/Site/A", "/site/ab", false, true},
      {"/site/a/b", "/site/a", false},
      {"", "/x", false},
      {"/x", "", false},
      {"/", "/x/y", true},  // a pair on the server's root covers everything
      {"/", "/", true},
      {"/", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSameOrSubPath(c.parent, c.path, c.ignoring_case), c.result)
        << c.parent << " " << c.path;
}

// The part below the local root is appended to the remote root. Slashes at the end of either root
// do not double up, and the local root itself maps to "/www" with no slash added.
TEST(PathUtilsTest, MapLocalToRemote) {
  EXPECT_EQ(MapLocalToRemote("/home/u/site", "/www", "/home/u/site/a/b.txt"), "/www/a/b.txt");
  EXPECT_EQ(MapLocalToRemote("/home/u/site/", "/www/", "/home/u/site/a"), "/www/a");
  EXPECT_EQ(MapLocalToRemote("/home/u/site", "/", "/home/u/site/a"), "/a");
  EXPECT_EQ(MapLocalToRemote("/home/u/site", "/www", "/home/u/site"), "/www");
}

TEST(PathUtilsTest, FileTimeFallsBackToCreationThenNow) {
  TDateTime mod = EncodeDateTime(2020, 1, 2, 3, 4, 5);
  TDateTime cre = EncodeDateTime(2019, 1, 1);
  EXPECT_EQ(FileTimeToDateTime(mod, cre), mod);
  EXPECT_EQ(FileTimeToDateTime(NAN, cre), cre);
  EXPECT_EQ(FileTimeToDateTime(1e9, cre), cre);
  // With both times unusable the result is the current time, which can only be checked by taking
  // the clock before and after the call.
  TDateTime before = NowUTC();
  TDateTime now = FileTimeToDateTime(NAN, -1e9);
  EXPECT_GE(now, before);
  EXPECT_LE(now, NowUTC());
}

TEST(PathUtilsTest, FileTimeAndSize) {
  test::TempDir dir;
  test::WriteAll(dir.file("f.bin"), std::string(1500, 'x'));
  TDateTime t = 0;
  int64_t size = -1;
  ASSERT_TRUE(GetFileTimeAndSize(dir.file("f.bin"), t, size));
  EXPECT_EQ(size, 1500);
  // The difference is in days, so the tolerance is one hour.
  EXPECT_NEAR(t, NowUTC(), 1.0 / 24);
  EXPECT_EQ(LocalFileSize(dir.file("f.bin")), 1500);
  EXPECT_FALSE(GetFileTimeAndSize(dir.file("missing"), t, size));
  // Zero also stands for an empty file; a caller that must tell the two apart needs the result of
  // GetFileTimeAndSize.
  EXPECT_EQ(LocalFileSize(dir.file("missing")), 0);
}

// From 1 KB up, values below 1000 show three significant digits: 1536 / 1024 is "1.50", 10 KB is
// "10.0" and 500 KB is "500". GB is the largest unit used here, so 5000 GB gets a thousands
// separator instead of a new unit.
TEST(PathUtilsTest, FormatSizeInTheCLocale) {
  struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10 * 1024, "10.0 KB"},
      {500 * 1024, "500 KB"},
      {1048576, "1.00 MB"},
      {50LL * 1048576, "50.0 MB"},
      {700LL * 1048576, "700 MB"},
      {5000000000LL, "4.66 GB"},
      {150LL << 30, "150 GB"},
      {5000LL << 30, "5,000 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(PathUtilsTest, SmallTextHelpers) {
  EXPECT_EQ(CapitalizeWords("hello big world 2x  ok"), "Hello Big World 2x  Ok");
  // Only the ASCII word is capitalized; a word that starts with a two-byte letter is left as it
  // is.
  EXPECT_EQ(CapitalizeWords("\xC3\xA9t\xC3\xA9 a"), "\xC3\xA9t\xC3\xA9 A");
  // Parts compare as numbers, so 10 beats 9. Missing parts count as zero, a fifth part is ignored,
  // and a part that is not a number counts as zero.
  EXPECT_EQ(CompareVersions("1.2.10", "1.2.9"), 1);
  EXPECT_EQ(CompareVersions("1.2", "1.2.0.0"), 0);
  EXPECT_EQ(CompareVersions("1.2.3.4.9", "1.2.3.4"), 0);
  EXPECT_EQ(CompareVersions("2", "10"), -1);
  EXPECT_EQ(CompareVersions("x.1", "0.1"), 0);
  EXPECT_EQ(ShareRootOf("//srv/share/a/b"), "//srv/share");
  EXPECT_EQ(ShareRootOf("//srv/share"), "//srv/share");
  EXPECT_EQ(ShareRootOf("/mnt/share/a"), "");
}

TEST(PathUtilsTest, TextDigestHashesUtf16Units) {
  auto hex = [](const TTextDigest& d) {
    std::string s;
    char b[3];
    for (uint8_t x : d) {
      std::snprintf(b, sizeof b, "%02x", x);
      s += b;
    }
    return s;
  };
  // Hashing the single ASCII bytes would give other digests, so these values hold the encoding
  // fixed as well as the hash.
  EXPECT_EQ(hex(TextDigest("abc")), "9f04f41a848514162050e3d68c1a7abb441dc2b5");
  EXPECT_EQ(hex(TextDigest("c:/a<>/b")), "e59630193d0cd2ac9e0b42e3ee62e532b35e046c");
}

// The whole program runs against a scratch configuration folder, so that
// debug output (written by several helpers on failure) never reaches a real
// installation.
class ScratchConfigEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { config_ = std::make_unique<test::ScopedConfigDir>(); }
  void TearDown() override {
    // Debug output stops before the folder it is written to goes away.
    TDebug::GetInstance()->SetDebugMode(false);
    config_.reset();
  }

 private:
  std::unique_ptr<test::ScopedConfigDir> config_;
};
// The variable exists so that the call runs during static initialization, before the tests start.
// GoogleTest takes ownership of the environment and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ScratchConfigEnvironment);

class PathUtilsDebugTest : public ::testing::Test {
 protected:
  void SetUp() override { TDebug::GetInstance()->SetDebugMode(true); }
  void TearDown() override { TDebug::GetInstance()->SetDebugMode(false); }
  static std::string DebugText() {
    return DecodeTextFile(test::ReadAll(TDebug::GetInstance()->DebugFile()));
  }
};

TEST_F(PathUtilsDebugTest, FolderLockSetsModeAndLogsEachStep) {
  test::TempDir dir;
  std::string folder = dir.file("root");
  ASSERT_TRUE(ForceDirectories(folder));
  struct stat st {};

  // Locking clears all the permission bits. The stat call still works because it needs access to
  // the parent folder, not to this one.
  ASSERT_TRUE(SetFolderLock(folder, true));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);
  ASSERT_TRUE(SetFolderLock(folder, false));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);

  EXPECT_FALSE(SetFolderLock(dir.file("missing"), true));
  std::string log = DebugText();
  EXPECT_NE(log.find("Lock:true"), std::string::npos);
  EXPECT_NE(log.find("Lock:false"), std::string::npos);
  EXPECT_NE(log.find("Lock Success, setACL"), std::string::npos);
  EXPECT_NE(log.find("Lock Success, setSecurityInfo"), std::string::npos);
  // The failed call on the missing folder has to leave its path in the log, since the return value
  // says nothing about the cause.
  EXPECT_NE(log.find("Lock failed, setSecurityInfo:" + dir.file("missing") + " Error Message:"),
            std::string::npos);
}

TEST_F(PathUtilsDebugTest, NetworkShareLogonIsReportedNotFatal) {
  EXPECT_EQ(ConnectNetworkShare("//srv/share/x", "bob", "secret-pw"), ENOTSUP);
  std::string log = DebugText();
  EXPECT_NE(log.find("LoginNetworkShare //srv/share"), std::string::npos);
  EXPECT_EQ(log.find("secret-pw"), std::string::npos);
}

TEST(PathUtilsTest, ExplorerAndShutDownStartTheSystemTools) {
  std::vector<std::vector<std::string>> started;
  // The runner records the argument list instead of starting anything. Zero means started; the
  // error code returned by the second runner makes ShutDown fail.
  SetCommandRunner([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return 0;
  });
  EXPECT_TRUE(OpenInExplorer("/tmp/a folder"));
  EXPECT_TRUE(ShutDown());
  SetCommandRunner([](const std::vector<std::string>&) { return ENOENT; });
  EXPECT_FALSE(ShutDown());
  // Cleared before the ASSERT, which leaves the test on failure and would otherwise keep the fake
  // runner for later tests.
  SetCommandRunner(nullptr);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", "/tmp/a folder"}));
  EXPECT_EQ(started[1][0], "systemctl");
  EXPECT_EQ(started[1][1], "poweroff");
}

TEST(PathUtilsTest, ShutDownReportsARefusedPowerOff) {
  // Without a test runner the real systemctl path is used; a stand-in takes
  // its place so nothing powers off, and its refusal must not read as done.
  test::TempDir dir;
  // The script takes its exit code from the environment it inherits, so setting TW_FAKE_RC turns
  // the same file from success into refusal.
  test::WriteAll(dir.file("systemctl"), "#!/bin/sh\nexit ${TW_FAKE_RC:-0}\n");
  ASSERT_EQ(chmod(dir.file("systemctl").c_str(), 0700), 0);
  SetSystemctlPath(dir.file("systemctl"));
  SetCommandRunner(nullptr);
  EXPECT_TRUE(ShutDown());
  setenv("TW_FAKE_RC", "1", 1);
  EXPECT_FALSE(ShutDown());
  unsetenv("TW_FAKE_RC");
  SetSystemctlPath("");
}

TEST(PathUtilsTest, StartedToolsInheritNoDescriptorsBeyondStdio) {
  test::TempDir dir;
  // The script lists its open descriptors into a temporary name and then renames it, so the
  // polling below never sees a half-written list. It calls mv by full path because PATH will hold
  // just this folder.
  test::WriteAll(dir.file("xdg-open"),
                 "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"${f##*/}\"; done > \"$1.tmp\"\n"
                 "/bin/mv \"$1.tmp\" \"$1\"\n");
  ASSERT_EQ(chmod(dir.file("xdg-open").c_str(), 0700), 0);
  int fd = open(dir.file("xdg-open").c_str(), O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  // A fixed number gives the script's list something definite to be checked for.
  ASSERT_EQ(dup2(fd, 7), 7);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.path().c_str(), 1);
  bool started = OpenInExplorer(dir.file("fds"));
  setenv("PATH", old_path.c_str(), 1);
  close(7);
  close(fd);
  ASSERT_TRUE(started);
  // The launch can return before the script is done, so this waits up to 500 times 10 ms, about
  // five seconds.
  for (int i = 0; i < 500 && !FileExists(dir.file("fds")); ++i) usleep(10000);
  TStringList fds = SplitString(test::ReadAll(dir.file("fds")), "\n");
  // Finding "0" proves that the list was really written; an empty one would pass the next check
  // for the wrong reason.
  EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "7"), fds.end());
}

}  // namespace
}  // namespace tw
