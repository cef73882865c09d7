/*
 * Checks that TIniFileEx keeps the keys of a settings file intact through reading, editing and
 * saving, whatever encoding, damage or competing writer it meets. Changes stay in the object until
 * UpdateFile, or its destruction, writes them out, which is why many tests close a writer in an
 * inner block before opening the file again. Saving merges the object's own changes into what is
 * on disk at that moment, and the tests with two writers and with several processes depend on
 * this.
 */
#include "core/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace tw {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Puts a zero byte after each character, which is right for ASCII only. The mark can be left off
// so that the big-endian case can start with its own.
std::string Utf16Le(const std::string& ascii, bool bom = true) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : "";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(IniFile, WritesUtf16LeWithBomAndCrLfAndReadsBack) {
  TempDir dir;
  std::string path = dir.file("a.ini");
  {
    TIniFileEx ini(path);
    ini.WriteString("S1", "name", "Grüße");
    ini.WriteInteger("S1", "count", -42);
    ini.WriteBool("S2", "flag", true);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError();
  }
  std::string bytes = ReadAll(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
  // Sections and keys keep the order in which they were written, and true is stored as 1.
  EXPECT_EQ(DecodeTextFile(bytes), "[S1]\r\nname=Grüße\r\ncount=-42\r\n[S2]\r\nflag=1\r\n");

  TIniFileEx again(path);
  EXPECT_EQ(again.ReadString("s1", "NAME", ""), "Grüße");
  EXPECT_EQ(again.ReadInteger("S1", "count", 0), -42);
  EXPECT_TRUE(again.ReadBool("S2", "flag", false));
  EXPECT_EQ(again.ReadString("S2", "missing", "dflt"), "dflt");
}

TEST(IniFile, ReadsEveryEncodingItAccepts) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"utf16le bom", Utf16Le("[g]\r\nk=v1\r\n")},
      {"utf16be bom",
       [] {
         std::string le = Utf16Le("[g]\r\nk=v1\r\n", false), be = "\xFE\xFF";
         // Swaps the two bytes of each unit: "[" is 5B 00 in little-endian order and becomes 00
         // 5B.
         for (size_t i = 0; i + 1 < le.size(); i += 2) be += std::string{le[i + 1], le[i]};
         return be;
       }()},
      {"utf8 bom", "\xEF\xBB\xBF[g]\nk=v1\n"},
      {"utf8 plain, lone CR line ends", "[g]\rk=v1\r"},
      {"blanks and quotes", "  [ g ]  \n  k  =  \"v1\"  \n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteAll(dir.file("e.ini"), c.bytes);
    TIniFileEx ini(dir.file("e.ini"));
    // The lookup uses capitals on purpose, so each encoding is also checked for matching names
    // without regard to case. Blanks and the quotes around a value are not part of it.
    EXPECT_EQ(ini.ReadString("G", "K", ""), "v1") << c.what;
  }
}

TEST(IniFile, OlderAnsiBytesReadAsLatin1AndSurvivePlainUtf8) {
  TempDir dir;
  // A lone E9 byte is not valid UTF-8 and reads as Latin-1, while C3 A9 is the UTF-8 form of the
  // same letter. Both stand in one file, so one old value must not change how the other is read.
  WriteAll(dir.file("a.ini"), "[g]\nk=caf\xE9\nu=caf\xC3\xA9\n");
  TIniFileEx ini(dir.file("a.ini"));
  EXPECT_EQ(ini.ReadString("g", "k", ""), "café");
  EXPECT_EQ(ini.ReadString("g", "u", ""), "café");
}

TEST(IniFile, NumbersThatAreNotNumbersReadAsDefault) {
  // The whole text must be a number that fits 32 bits. "12abc" is not cut down to 12, and
  // 2147483648, one above the largest value, gives the default instead of wrapping to a negative
  // number. "$" and "0x" both introduce hexadecimal, so "$1F" is 31.
  struct Case {
    const char* text;
    int32_t expect;
  } cases[] = {{"17", 17},    {" -5 ", -5},       {"abc", 99},
               {"12abc", 99}, {"", 99},           {"$1F", 31},
               {"0x10", 16},  {"2147483648", 99}, {"-2147483648", INT32_MIN},
               {"1.5", 99},   {"--1", 99}};
  TempDir dir;
  for (const auto& c : cases) {
    WriteAll(dir.file("n.ini"), std::string("[s]\nk=") + c.text + "\n");
    TIniFileEx ini(dir.file("n.ini"));
    EXPECT_EQ(ini.ReadInteger("s", "k", 99), c.expect) << "'" << c.text << "'";
  }
  WriteAll(dir.file("b.ini"), "[s]\na=7\nb=0\nc=yes\n");
  TIniFileEx ini(dir.file("b.ini"));
  EXPECT_TRUE(ini.ReadBool("s", "a", false));  // any non-zero integer is true
  EXPECT_FALSE(ini.ReadBool("s", "b", true));
  EXPECT_TRUE(ini.ReadBool("s", "c", true));  // not a number: the default
  EXPECT_FALSE(ini.ReadBool("s", "c", false));
}

TEST(IniFile, NumberedListsStopAtTheFirstGapAndNeverLeaveStaleKeys) {
  TempDir dir;
  // Item1 is missing, so the list ends after Item0 and the later items are not reached.
  WriteAll(dir.file("l.ini"), "[s]\nItem0=a\nItem2=c\nItem3=NOVALUE\n");
  {
    TIniFileEx ini(dir.file("l.ini"));
    EXPECT_EQ(ini.ReadStrings("s", "Item"), TStringList({"a"}));
    ini.WriteStrings("s", "List", {"x", "y", "z"});
    // The shorter list must also remove List1 and List2 of the longer one, or a later read would
    // run on into them.
    ini.WriteStrings("s", "List", {"only"});
    EXPECT_EQ(ini.ReadStrings("s", "List"), TStringList({"only"}));
    // A limit of 0 does not mean an empty list.
    EXPECT_EQ(ini.ReadStrings("s", "List", 0).size(), 1u);
  }
  TIniFileEx ini(dir.file("l.ini"));
  EXPECT_FALSE(ini.ValueExists("s", "List1"));
  EXPECT_EQ(ini.ReadString("s", "List0", ""), "only");
  // A stored value equal to the sentinel ends the list, as the reader's
  // default would.
  ini.WriteStrings("s", "W", {"1", "NOVALUE", "3"});
  EXPECT_EQ(ini.ReadStrings("s", "W"), TStringList({"1"}));
  ini.WriteStrings("s", "Lim", {"1", "2", "3"});
  EXPECT_EQ(ini.ReadStrings("s", "Lim", 2), TStringList({"1", "2"}));
}

TEST(IniFile, RewritingADuplicatedListLeavesOnlyTheNewElements) {
  TempDir dir;
  // A hand-edited file may repeat a numbered key; no copy may come back as
  // an element of the shorter list written over it.
  WriteAll(dir.file("dup.ini"), "[s]\nL0=a\nL1=b\nl1=c\nOther=1\n");
  {
    TIniFileEx ini(dir.file("dup.ini"));
    // L1 and l1 are the same key to the lookup. Removing only the first match would leave the
    // other to be read as a second element.
    ini.WriteStrings("s", "L", {"x"});
    EXPECT_EQ(ini.ReadStrings("s", "L"), TStringList({"x"}));
  }
  TIniFileEx dup(dir.file("dup.ini"));
  EXPECT_EQ(dup.ReadStrings("s", "L"), TStringList({"x"}));
  EXPECT_EQ(dup.ReadString("s", "Other", ""), "1");
}

// A damaged or hand-made file can be large; reading and rewriting it must
// not stall the program that owns it.
TEST(IniFile, LargeFilesAreReadAndRewrittenWithoutStalling) {
  TempDir dir;
  // Two shapes are built, one section with 50000 keys and 50000 sections with one key each. A
  // search from the start for each of them would take over a billion steps.
  constexpr int kCount = 50000;
  std::string list = "[s]\r\n";
  std::string sections;
  for (int i = 0; i < kCount; ++i) {
    list += "Exclusion" + std::to_string(i) + "=v\r\n";
    sections += "[" + std::to_string(i) + "]\r\nk=v\r\n";
  }
  WriteAll(dir.file("long.ini"), list);
  WriteAll(dir.file("many.ini"), sections);
  const auto start = std::chrono::steady_clock::now();
  {
    TIniFileEx ini(dir.file("long.ini"));
    ASSERT_EQ(ini.ReadStrings("s", "Exclusion").size(), static_cast<size_t>(kCount));
    ini.WriteStrings("s", "Exclusion", {"*.tmp;"});
    ASSERT_TRUE(ini.UpdateFile());
  }
  {
    TIniFileEx ini(dir.file("many.ini"));
    ASSERT_EQ(ini.ReadSections().size(), static_cast<size_t>(kCount));
    // Clear has to reach the file as well. If the save merely added the new key to what is on
    // disk, the 50000 old sections would still be there.
    ini.Clear();
    ini.WriteString("new", "k", "v");
    ASSERT_TRUE(ini.UpdateFile());
  }
  // The bound is generous because it is meant to catch work that grows with the square of the
  // size, not to measure speed.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  TIniFileEx shrunk(dir.file("long.ini"));
  EXPECT_EQ(shrunk.ReadStrings("s", "Exclusion"), TStringList({"*.tmp;"}));
  EXPECT_FALSE(shrunk.ValueExists("s", "Exclusion1"));
  EXPECT_EQ(ReadAll(dir.file("many.ini")), EncodeUtf16LeBom("[new]\r\nk=v\r\n"));
}

TEST(IniFile, DeleteKeysRemovesByPrefixInOneOrEverySection) {
  TempDir dir;
  WriteAll(dir.file("d.ini"),
           "[a]\nProfileFolder0=x\nprofilefolder1=y\nOther=1\n[b]\nPROFILEFOLDER0=z\nKeep=2\n");
  TIniFileEx ini(dir.file("d.ini"));
  ini.DeleteKeys("a", "profileFolder");
  EXPECT_EQ(ini.ReadSection("a"), TStringList({"Other"}));
  EXPECT_TRUE(ini.ValueExists("b", "ProfileFolder0"));
  // An empty section name means every section; the prefix is compared without regard to case.
  ini.DeleteKeys("", "ProfileFolder");
  EXPECT_EQ(ini.ReadSection("b"), TStringList({"Keep"}));
  ASSERT_TRUE(ini.UpdateFile());
  EXPECT_EQ(DecodeTextFile(ReadAll(dir.file("d.ini"))), "[a]\r\nOther=1\r\n[b]\r\nKeep=2\r\n");
}

TEST(IniFile, SectionsAndCommentsSurviveARewrite) {
  TempDir dir;
  WriteAll(dir.file("c.ini"), "; comment\n[A]\nk=1\n\n[B]\nj=2\n");
  {
    TIniFileEx ini(dir.file("c.ini"));
    EXPECT_EQ(ini.ReadSections(), TStringList({"A", "B"}));
    // "a" finds the existing "[A]", which keeps its spelling, and no second section is started.
    // The comment line outlives the save, the blank line does not.
    ini.WriteString("a", "new", "3");
    ini.EraseSection("b");
    ini.DeleteKey("A", "K");
  }
  EXPECT_EQ(DecodeTextFile(ReadAll(dir.file("c.ini"))), "; comment\r\n[A]\r\nnew=3\r\n");
}

TEST(IniFile, LineBreaksInValuesCannotInjectKeysOrSections) {
  TempDir dir;
  {
    TIniFileEx ini(dir.file("i.ini"));
    // Written as it stands, this value would read back as a section "other" with a key of its own.
    ini.WriteString("s", "name", "evil\r\n[other]\r\nkey=1");
  }
  TIniFileEx ini(dir.file("i.ini"));
  EXPECT_FALSE(ini.SectionExists("other"));
  EXPECT_EQ(ini.ReadSection("s"), TStringList({"name"}));
}

TEST(IniFile, TwoWritersOfOneFileKeepEachOthersKeys) {
  TempDir dir;
  std::string path = dir.file("m.ini");
  // Both objects are opened before either saves, so neither has seen the other's key.
  TIniFileEx first(path), second(path);
  first.WriteString("s", "a", "1");
  second.WriteString("s", "b", "2");
  ASSERT_TRUE(first.UpdateFile());
  ASSERT_TRUE(second.UpdateFile());
  // The later flush also refreshes the writer's own view.
  EXPECT_EQ(second.ReadString("s", "a", ""), "1");
  TIniFileEx check(path);
  EXPECT_EQ(check.ReadString("s", "a", ""), "1");
  EXPECT_EQ(check.ReadString("s", "b", ""), "2");
}

TEST(IniFile, ConcurrentProcessesWritingDifferentKeysLoseNothing) {
  TempDir dir;
  std::string path = dir.file("p.ini");
  constexpr int kProcs = 4, kKeys = 40;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < kKeys; ++k) {
        // A new object for each key makes every write a full round of reading, merging and saving,
        // so the four processes overlap as often as possible. An update lost between one's read
        // and its save would show as a missing key.
        TIniFileEx ini(path);
        ini.WriteInteger("s", "p" + std::to_string(p) + "k" + std::to_string(k), k);
        // A failed expectation in the child would not reach the parent, so failure travels as the
        // exit status.
        if (!ini.UpdateFile()) _exit(1);
      }
      // _exit ends the child without running destructors or returning into the test runner, which
      // belong to the parent.
      _exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TIniFileEx ini(path);
  // 4 processes with 40 distinct keys each must leave 160.
  EXPECT_EQ(ini.ReadSection("s").size(), size_t(kProcs * kKeys));
}

TEST(IniFile, CreateModeAppliesToNewFilesOnly) {
  TempDir dir;
  {
    TIniFileEx ini(dir.file("secret.ini"), 0600);
    ini.WriteString("s", "k", "v");
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.file("secret.ini").c_str(), &st), 0);
  // The mask strips the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IniFile, DamagedFilesNeverLoseKeysOnTheNextSave) {
  TempDir dir;
  // Binary junk around a readable key: the key is kept, the junk stays junk.
  constexpr char kJunk[] = "\x01\x02\xFF\n[s]\nk=v\n\x00\x00garbage\x7F\n";
  // The explicit length keeps the zero bytes inside the junk, where a plain C string would end,
  // and drops only the terminator.
  std::string junk(kJunk, sizeof kJunk - 1);
  WriteAll(dir.file("j.ini"), junk);
  {
    TIniFileEx ini(dir.file("j.ini"));
    EXPECT_EQ(ini.ReadString("s", "k", ""), "v");
    ini.WriteString("s", "n", "1");
  }
  TIniFileEx ini(dir.file("j.ini"));
  EXPECT_EQ(ini.ReadString("s", "k", ""), "v");
  EXPECT_EQ(ini.ReadString("s", "n", ""), "1");

  // A file too large to load is never replaced by the few keys written now.
  std::string big = "[s]\r\nk=v\r\n" + std::string(4096, 'x');
  WriteAll(dir.file("big.ini"), big);
  // The limit is shared by all objects, so it is put back below. The file is 10 bytes of keys plus
  // 4096 of filler, just over it.
  TIniFileEx::SetMaxFileSize(4096);
  {
    TIniFileEx huge(dir.file("big.ini"));
    EXPECT_FALSE(huge.Loaded());
    EXPECT_EQ(huge.ReadString("s", "k", "d"), "d");
    huge.WriteString("s", "k", "new");
    // Saving is refused because the keys on disk are unknown to this object. Its destructor also
    // runs before the limit is restored, and must leave the file alone too.
    EXPECT_FALSE(huge.UpdateFile());
    EXPECT_FALSE(huge.LastError().empty());
  }
  TIniFileEx::SetMaxFileSize(TIniFileEx::kDefaultMaxFileSize);
  EXPECT_EQ(ReadAll(dir.file("big.ini")).size(), big.size());
}

TEST(IniFile, WriteIntoMissingFolderFailsWithoutCrashing) {
  TempDir dir;
  // The missing folders are not created. The object is then destroyed with its change still
  // unsaved, which must not crash either.
  TIniFileEx ini(dir.file("no/such/folder/x.ini"));
  ini.WriteString("s", "k", "v");
  EXPECT_FALSE(ini.UpdateFile());
  EXPECT_FALSE(ini.LastError().empty());
}

}  // namespace
}  // namespace tw
