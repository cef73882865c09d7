/*
 * Checks zip extraction by building archives with libzip, unpacking them and comparing what is on
 * disk with what should be there. MakeZip writes the input, ExtractZipArchive fills the
 * destination and a report, and Tree turns a folder back into a map, so a stray file fails a test
 * as surely as a missing one. The fixture keeps archive and destination in one scratch folder per
 * test. The last test checks the cleaning of entry names by itself, with no archive.
 */
#include "engine/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string content;  // a name ending in "/" is a folder
  bool symlink = false;
};

// Builds the archive with libzip, so that names no archiver would write
// (climbing out, absolute, links) can be put in on purpose.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A failed ASSERT leaves only this helper, so the calling test still runs on to the extraction.
  ASSERT_NE(z, nullptr) << err;
  for (const Entry& e : entries) {
    // The empty check must come first, since back() on an empty string is undefined.
    if (!e.name.empty() && e.name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << e.name;
      continue;
    }
    // The buffers live in the entries until zip_close writes them.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    ASSERT_NE(src, nullptr);
    const zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    // The upper 16 bits of the external attributes hold the Unix mode, so this marks the entry as
    // a link and its content is read as the target path.
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (S_IFLNK | 0777u) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Relative path -> content of everything below root; folders end in "/",
// links show as "-> target".
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // show as a folder.
    if (it->is_symlink())
      t[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = test::ReadAll(it->path().string());
  }
  return t;
}

class ZipExtract : public ::testing::Test {
 protected:
  std::string Archive() const { return dir_.file("in.zip"); }
  // Two levels deep, so that an entry climbing one folder up, such as "../evil.txt", lands in
  // "out" and is still seen by a Tree of the scratch folder.
  std::string Dest() const { return dir_.file("out/dest"); }
  test::TempDir dir_;
};

TEST_F(ZipExtract, WritesFoldersAndFilesAndOverwrites) {
  MakeZip(Archive(), {{"empty/", ""},
                      {"top.txt", "top"},
                      {"a/b/deep.txt", "deep"},
                      {"win\\style.txt", "win"},
                      {"old.txt", "new content"}});
  fs::create_directories(Dest());
  test::WriteAll(Dest() + "/old.txt", "old");
  TZipExtractReport report;
  ASSERT_TRUE(ExtractZipArchive(Archive(), Dest(), report));
  // One for each archive entry, "empty/" included. The parents "a/", "a/b/" and "win/" are made
  // along the way and not counted.
  EXPECT_EQ(report.Extracted, 5);
  EXPECT_TRUE(report.Refused.empty());
  EXPECT_TRUE(report.Failed.empty());
  const std::map<std::string, std::string> expected = {{"empty/", ""},
                                                       {"top.txt", "top"},
                                                       {"a/", ""},
                                                       {"a/b/", ""},
                                                       {"a/b/deep.txt", "deep"},
                                                       {"win/", ""},
                                                       {"win/style.txt", "win"},
                                                       {"old.txt", "new content"}};
  EXPECT_EQ(Tree(Dest()), expected);
}

TEST_F(ZipExtract, HostileEntriesAreRefusedAndTheRestExtracted) {
  // Absolute names are rooted here in a folder of their own, so that a
  // fault shows up as that folder's existence and nothing else is harmed.
  const std::string abs = dir_.file("abs-target.txt");
  MakeZip(Archive(), {{"../evil.txt", "x"},
                      {"sub/../../evil2.txt", "x"},
                      {"..\\evil3.txt", "x"},
                      {abs, "x"},
                      {"C:/evil4.txt", "x"},
                      {"link", "/etc/passwd", true},
                      {"good/ok.txt", "fine"}});
  TZipExtractReport report;
  // Refusing entries does not make the call fail; the result stays true and the report carries the
  // six refusals.
  ASSERT_TRUE(ExtractZipArchive(Archive(), Dest(), report));
  EXPECT_EQ(report.Refused.size(), 6u);
  EXPECT_EQ(report.Extracted, 1);
  // Nothing but the good entry, nowhere else in the scratch folder.
  const std::map<std::string, std::string> expected = {{"in.zip", test::ReadAll(Archive())},
                                                       {"out/", ""},
                                                       {"out/dest/", ""},
                                                       {"out/dest/good/", ""},
                                                       {"out/dest/good/ok.txt", "fine"}};
  EXPECT_EQ(Tree(dir_.path()), expected);
  EXPECT_FALSE(fs::exists(abs));
}

TEST_F(ZipExtract, ExistingLinkIsReplacedNotFollowed) {
  const std::string outside = dir_.file("outside.txt");
  test::WriteAll(outside, "keep");
  fs::create_directories(Dest());
  // Opening this path for writing would go through the link and change outside.txt, so the link
  // itself has to give way to a new file.
  fs::create_symlink(outside, Dest() + "/victim.txt");
  MakeZip(Archive(), {{"victim.txt", "from archive"}});
  TZipExtractReport report;
  ASSERT_TRUE(ExtractZipArchive(Archive(), Dest(), report));
  EXPECT_EQ(test::ReadAll(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(Dest() + "/victim.txt"));
  EXPECT_EQ(test::ReadAll(Dest() + "/victim.txt"), "from archive");
}

TEST_F(ZipExtract, UnreadableArchiveSaysWhy) {
  test::WriteAll(Archive(), "not a zip archive at all");
  TZipExtractReport report;
  EXPECT_FALSE(ExtractZipArchive(Archive(), Dest(), report));
  EXPECT_FALSE(report.ArchiveError.empty());
  // The archive has to be opened before the destination is created, so a bad archive leaves no
  // empty folder behind.
  EXPECT_FALSE(fs::exists(Dest()));
}

TEST(ZipEntryPath, NamesBelowTheDestinationOnly) {
  // An empty result means the name is refused. In "a/../../b" the depth goes 1, 0, -1, which is
  // outside. "./" has nothing left once the dot is dropped, while "a..b/c.." stays whole because
  // its dots are only part of longer names.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a//b/", "a/b/"},
      {"a\\b.txt", "a/b.txt"},
      {"..", ""},
      {"a/../../b", ""},
      {"/etc/x", ""},
      {"\\x", ""},
      {"c:x", ""},
      {"", ""},
      {"./", ""},
      {"a..b/c..", "a..b/c.."},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(SafeZipEntryPath(name), expected) << name;
}

}  // namespace
}  // namespace tw
