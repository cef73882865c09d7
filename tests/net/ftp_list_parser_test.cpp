#include "net/ftp_list_parser.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tw {
namespace {

TDateTime Utc(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  TDateTime t = 0;
  EXPECT_TRUE(MakeUtcDateTime(y, m, d, h, n, s, 0, t));
  return t;
}

struct ListCase {
  const char* source;
  const char* line;
  const char* name;
  int type;
  int64_t size;
  int y, m, d, h, n;
};

// Lines as real servers send them; "now" is 2026-12-14 12:00 UTC.
const ListCase kListCases[] = {
    {"ProFTPD", "-rw-r--r--   1 ftp      ftp          1234 Mar  5 17:30 report.txt", "report.txt",
     fitFile, 1234, 2026, 3, 5, 17, 30},
    {"ProFTPD, older", "drwxr-xr-x   2 ftp      ftp          4096 Jan 14  2020 old stuff",
     "old stuff", fitFolder, 0, 2020, 1, 14, 0, 0},
    {"vsftpd, numeric owner", "-rw-------    1 1000     1000     5368709120 Nov 30 23:59 big.iso",
     "big.iso", fitFile, 5368709120LL, 2026, 11, 30, 23, 59},
    {"future date is last year", "-rw-r--r--   1 u g 10 Dec 20 08:00 late.txt", "late.txt", fitFile,
     10, 2025, 12, 20, 8, 0},
    {"Pure-FTPd symlink", "lrwxrwxrwx    1 root     root            7 Feb 29  2024 cur -> releases",
     "cur", fitLink, 7, 2024, 2, 29, 0, 0},
    {"no group column", "-rw-r--r--   1 owner   99 Jul  4  2019 a  b", "a  b", fitFile, 99, 2019, 7,
     4, 0, 0},
    {"name with leading blank", "-rw-r--r--   1 u g 1 Jul  4  2019  lead", " lead", fitFile, 1,
     2019, 7, 4, 0, 0},
    {"block device", "brw-rw----   1 root disk 8, 0 Jan  1  2020 sda", nullptr, 0, 0, 0, 0, 0, 0,
     0},
    {"IIS 12-hour", "01-14-20  12:05PM       <DIR>          Web Site", "Web Site", fitFolder, 0,
     2020, 1, 14, 12, 5},
    {"IIS midnight", "11-02-19  12:00AM                 1,024 notes.txt", "notes.txt", fitFile,
     1024, 2019, 11, 2, 0, 0},
    {"IIS 4-digit year, 24 h", "03-15-2021  17:45                  42 x y.dat", "x y.dat", fitFile,
     42, 2021, 3, 15, 17, 45},
    {"EPLF file", "+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html", fitFile, 280, 1996, 3,
     1, 22, 15},
    {"EPLF folder", "+i8388621.29609,m824255902,/,\tdev", "dev", fitFolder, 0, 1996, 2, 13, 23, 58},
};

TEST(FtpListParser, ParsesLinesOfKnownServers) {
  TDateTime now = Utc(2026, 12, 14, 12);
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.source);
    TFtpDirItem item;
    TListParseResult r = ParseListLine(c.line, now, item);
    if (!c.name) {
      // Device entries may be listed as skipped or not at all, never a file.
      EXPECT_TRUE(r == lprNotEntry || item.Type == fitSkipped);
      continue;
    }
    ASSERT_EQ(r, lprEntry);
    EXPECT_EQ(item.Name, c.name);
    EXPECT_EQ(item.Type, c.type);
    EXPECT_EQ(item.Size, c.size);
    EXPECT_NEAR(item.Modified, Utc(c.y, c.m, c.d, c.h, c.n), 1.0 / 86400 * 60);
  }
}

TEST(FtpListParser, LinesThatAreNoEntries) {
  const char* lines[] = {"total 48",
                         "",
                         "\r",
                         "garbage here",
                         "-rw-r--r-- 1 u g notanumber Jan 1 2020 x",
                         "-rw-r--r-- 1 u g 5 Foo 1 2020 x",
                         "-rw-r--r-- 1 u g 5 Feb 30 2020 x",
                         "13-40-20  12:00PM  <DIR> x",
                         "+i1,m2,r"};
  for (const char* l : lines) {
    TFtpDirItem item;
    EXPECT_EQ(ParseListLine(l, 46000, item), lprNotEntry) << l;
  }
}

TEST(FtpListParser, MlsdFacts) {
  TFtpDirItem item;
  ASSERT_EQ(
      ParseMlsdLine("type=file;size=5368709120;modify=20240229235959.123;perm=adfrw; big file.bin",
                    item),
      lprEntry);
  EXPECT_EQ(item.Name, "big file.bin");
  EXPECT_EQ(item.Type, fitFile);
  EXPECT_EQ(item.Size, 5368709120LL);
  EXPECT_EQ(item.SizeHi(), 1u);
  EXPECT_EQ(item.SizeLo(), 1073741824u);
  EXPECT_NEAR(item.Modified, Utc(2024, 2, 29, 23, 59, 59) + 0.123 / 86400, 1e-7);

  ASSERT_EQ(ParseMlsdLine("Type=dir;Modify=20200101000000;UNIX.mode=0755; sub", item), lprEntry);
  EXPECT_EQ(item.Type, fitFolder);
  EXPECT_EQ(item.Permissions, "0755");
  ASSERT_EQ(ParseMlsdLine("type=OS.unix=slink:/etc/x;size=5; link", item), lprEntry);
  EXPECT_EQ(item.Type, fitLink);
  ASSERT_EQ(ParseMlsdLine("type=OS.unix=blkdev;size=0; sda", item), lprEntry);
  EXPECT_EQ(item.Type, fitSkipped);

  EXPECT_EQ(ParseMlsdLine("type=cdir;modify=20200101000000; /home/u", item), lprNotEntry);
  EXPECT_EQ(ParseMlsdLine("type=pdir; ..", item), lprNotEntry);
  EXPECT_EQ(ParseMlsdLine("nospace", item), lprNotEntry);
}

// A time stamp no date-time can hold leaves the entry without a time.
TEST(FtpListParser, EplfTimeBeyondTheCalendarIsDropped) {
  TFtpDirItem item;
  ASSERT_EQ(ParseListLine("+i1.2,m825718525718503,r,s280,\tdjb.html", 46000, item), lprEntry);
  EXPECT_EQ(item.Name, "djb.html");
  EXPECT_EQ(item.Modified, 0);
}

// A server must not steer a download outside the folder being listed.
TEST(FtpListParser, NamesThatWouldLeaveTheFolderAreRefused) {
  TFtpDirItem item;
  EXPECT_EQ(ParseMlsdLine("type=file;size=1; ../../etc/passwd", item), lprUnsafeName);
  EXPECT_EQ(ParseMlsdLine("type=file;size=1; ..", item), lprUnsafeName);
  EXPECT_EQ(ParseMlsdLine("type=dir; .", item), lprUnsafeName);
  EXPECT_EQ(ParseMlsdLine(std::string("type=file; a\0b", 14), item), lprUnsafeName);
  EXPECT_EQ(ParseListLine("-rw-r--r-- 1 u g 5 Jan  1  2020 sub/x", 46000, item), lprUnsafeName);
  EXPECT_EQ(ParseListLine("drwxr-xr-x 1 u g 5 Jan  1  2020 ..", 46000, item), lprUnsafeName);
  EXPECT_EQ(ParseListLine("01-14-20  12:05PM       <DIR>          /abs", 46000, item),
            lprUnsafeName);
  EXPECT_EQ(ParseListLine("+r,s1,\t../x", 46000, item), lprUnsafeName);
  EXPECT_FALSE(IsSafeEntryName(""));
  EXPECT_TRUE(IsSafeEntryName("...") && IsSafeEntryName("a\\b") && IsSafeEntryName(" x "));
}

TEST(FtpListParser, TimestampsRoundTripAndRejectNonsense) {
  TDateTime t;
  ASSERT_TRUE(ParseFtpTimestamp("19991231235959", t));
  EXPECT_EQ(FormatFtpTimestamp(t), "19991231235959");
  // Just below the next second rounds up instead of printing 60 seconds.
  EXPECT_EQ(FormatFtpTimestamp(Utc(2020, 12, 31, 23, 59, 59) + 0.9996 / 86400), "20210101000000");
  ASSERT_TRUE(ParseFtpTimestamp("20200101000000.5", t));
  EXPECT_NEAR(t, Utc(2020, 1, 1) + 0.5 / 86400, 1e-8);
  for (const char* bad : {"2020010100000", "20201301000000", "20200230000000", "2020010100000x",
                          "20200101000000.", "20200101000000x5"})
    EXPECT_FALSE(ParseFtpTimestamp(bad, t)) << bad;
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(0), 25569.0);
}

}  // namespace
}  // namespace tw
