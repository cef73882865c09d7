// Names on servers without UTF-8: Latin-1 read into UTF-8 and written back.
#include "net/ftp_names.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(FtpNames, Utf8ValidityAndLatin1BothWays) {
  struct Case {
    std::string bytes;
    bool utf8;
  } cases[] = {
      {"plain.txt", true},
      {"caf\xC3\xA9", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // 日本
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"caf\xE9", false},                  // Latin-1 é
      {"\xC3", false},                     // cut short
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xED\xA0\x80", false},             // a surrogate
      {"\xF4\x90\x80\x80", false},         // past U+10FFFF
      {"\xFF\xFE", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes);
    EXPECT_EQ(IsValidUtf8(k.bytes), k.utf8);
    // Any bytes read as Latin-1 give valid UTF-8 that converts back to them.
    std::string text = Latin1ToUtf8(k.bytes), back;
    EXPECT_TRUE(IsValidUtf8(text));
    ASSERT_TRUE(Utf8ToLatin1(text, back));
    EXPECT_EQ(back, k.bytes);
  }
  EXPECT_EQ(Latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
  std::string out;
  EXPECT_FALSE(Utf8ToLatin1("\xE6\x97\xA5", out));  // past U+00FF
  EXPECT_FALSE(Utf8ToLatin1("caf\xE9", out));       // not UTF-8 at all
}

TEST(FtpNames, EachPartGoesBackInTheFormTheServerSent) {
  TServerNames names;
  // A Latin-1 folder holding a Latin-1 file and a UTF-8 one.
  EXPECT_EQ(names.FromServer("/d\xE9j\xE0"), "/d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(names.FromServer("caf\xE9.txt"), "caf\xC3\xA9.txt");
  EXPECT_EQ(names.FromServer("\xC3\xBC-utf8.txt"), "\xC3\xBC-utf8.txt");
  EXPECT_EQ(names.FromServer("ascii.txt"), "ascii.txt");

  struct Case {
    std::string path, wire;
  } cases[] = {
      {"/d\xC3\xA9j\xC3\xA0/caf\xC3\xA9.txt", "/d\xE9j\xE0/caf\xE9.txt"},
      {"/d\xC3\xA9j\xC3\xA0/\xC3\xBC-utf8.txt", "/d\xE9j\xE0/\xC3\xBC-utf8.txt"},
      {"/ascii/ascii.txt", "/ascii/ascii.txt"},
      // Not seen yet: Latin-1 where it can be, else as it is.
      {"/d\xC3\xA9j\xC3\xA0/na\xC3\xAFve.txt", "/d\xE9j\xE0/na\xEFve.txt"},
      {"/\xE6\x97\xA5.txt", "/\xE6\x97\xA5.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(names.ToServer(k.path), k.wire);
  }
  // The same name seen later in the other form: the latest form counts.
  names.FromServer("caf\xC3\xA9.txt");
  EXPECT_EQ(names.ToServer("caf\xC3\xA9.txt"), "caf\xC3\xA9.txt");
  names.Clear();
  EXPECT_EQ(names.ToServer("caf\xC3\xA9.txt"), "caf\xE9.txt");
  // A server that showed only UTF-8 names stores UTF-8: new names stay so.
  names.FromServer("\xC3\xBC.txt");
  EXPECT_EQ(names.ToServer("/na\xC3\xAFve.txt"), "/na\xC3\xAFve.txt");
}

TEST(FtpNames, ConnectionsToOneServerShareWhatTheySaw) {
  auto lister = TServerNames::Shared("names-test.example:21");
  auto worker = TServerNames::Shared("names-test.example:21");
  auto other = TServerNames::Shared("names-test.example:2121");
  EXPECT_EQ(lister, worker);
  lister->FromServer("caf\xE9");
  lister->FromServer("\xC3\xBC");
  EXPECT_EQ(worker->ToServer("/caf\xC3\xA9/\xC3\xBC"), "/caf\xE9/\xC3\xBC");
  EXPECT_EQ(other->ToServer("/\xC3\xBC"), "/\xFC");
}

}  // namespace
}  // namespace tw
