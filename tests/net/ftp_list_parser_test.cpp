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
    {"block device", "brw-rw----   1 root disk 8, 0 Jan  1  2020 sda", "sda", fitSkipped, 0, 2020,
     1, 1, 0, 0},
    {"character device", "crw-rw----   1 root tty 4,1 Jan  1  2020 tty1", "tty1", fitSkipped, 0,
     2020, 1, 1, 0, 0},
    {"largest size", "-rw-r--r-- 1 u g 9223372036854775807 Jan  1  2020 max", "max", fitFile,
     INT64_MAX, 2020, 1, 1, 0, 0},
    {"indented", "  -rw-r--r-- 1 u g 5 Jan 14  2020 in", "in", fitFile, 5, 2020, 1, 14, 0, 0},
    {"ls long-iso", "-rw-r--r-- 1 u g 1234 2020-01-01 12:00 iso.txt", "iso.txt", fitFile, 1234,
     2020, 1, 1, 12, 0},
    {"ls ISO date only", "drwxr-xr-x 2 u g 4096 2019-07-04 iso dir", "iso dir", fitFolder, 0, 2019,
     7, 4, 0, 0},
    {"ls full-iso", "-rw-r--r-- 1 u g 7 2021-03-15 17:45:30.123456789 +0100 full.txt", "full.txt",
     fitFile, 7, 2021, 3, 15, 17, 45},
    {"ISO with seconds", "-rw-r--r-- 1 u g 7 2021-03-15 17:45:30 s.txt", "s.txt", fitFile, 7, 2021,
     3, 15, 17, 45},
    {"French, day first", "-rw-r--r-- 1 u g 42 1 janv. 2020 fr.txt", "fr.txt", fitFile, 42, 2020, 1,
     1, 0, 0},
    {"French with a time",
     "-rw-r--r-- 1 u g 42  5 d\xC3\xA9"
     "c. 10:30 fr 2.txt",
     "fr 2.txt", fitFile, 42, 2026, 12, 5, 10, 30},
    {"French in Latin-1", "-rw-r--r-- 1 u g 1 29 f\xE9vr. 2024 l1.txt", "l1.txt", fitFile, 1, 2024,
     2, 29, 0, 0},
    {"French capitals", "-rw-r--r-- 1 u g 1 15 AO\xC3\x9BT 2020 up", "up", fitFile, 1, 2020, 8, 15,
     0, 0},
    {"French, no accent", "-rw-r--r-- 1 u g 1 15 aout 2020 na", "na", fitFile, 1, 2020, 8, 15, 0,
     0},
    {"German", "-rw-r--r-- 1 u g 3 M\xC3\xA4r  3  2021 de.txt", "de.txt", fitFile, 3, 2021, 3, 3, 0,
     0},
    {"German in Latin-1", "-rw-r--r-- 1 u g 3 M\xE4r  3  2021 de", "de", fitFile, 3, 2021, 3, 3, 0,
     0},
    {"German, dotted day", "-rw-r--r-- 1 u g 3 3. Okt 2021 de2", "de2", fitFile, 3, 2021, 10, 3, 0,
     0},
    {"German December", "drwxr-xr-x 2 u g 6 DEZ 24 08:15 xmas", "xmas", fitFolder, 0, 2025, 12, 24,
     8, 15},
    {"Spanish", "-rw-r--r-- 1 u g 9 5 ene. 2022 es", "es", fitFile, 9, 2022, 1, 5, 0, 0},
    {"Spanish December", "-rw-r--r-- 1 u g 9 dic 31 2021 es2", "es2", fitFile, 9, 2021, 12, 31, 0,
     0},
    {"Italian", "-rw-r--r-- 1 u g 9 12 giu 2021 it", "it", fitFile, 9, 2021, 6, 12, 0, 0},
    {"Portuguese", "-rw-r--r-- 1 u g 9 out 10 2020 pt", "pt", fitFile, 9, 2020, 10, 10, 0, 0},
    {"Dutch", "-rw-r--r-- 1 u g 9 mrt  4 2019 nl", "nl", fitFile, 9, 2019, 3, 4, 0, 0},
    {"Swedish", "-rw-r--r-- 1 u g 9 maj 17 2018 sv", "sv", fitFile, 9, 2018, 5, 17, 0, 0},
    {"IIS 12-hour", "01-14-20  12:05PM       <DIR>          Web Site", "Web Site", fitFolder, 0,
     2020, 1, 14, 12, 5},
    {"IIS midnight", "11-02-19  12:00AM                 1,024 notes.txt", "notes.txt", fitFile,
     1024, 2019, 11, 2, 0, 0},
    {"IIS 4-digit year, 24 h", "03-15-2021  17:45                  42 x y.dat", "x y.dat", fitFile,
     42, 2021, 3, 15, 17, 45},
    {"EPLF file", "+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html", fitFile, 280, 1996, 3,
     1, 22, 15},
    {"EPLF folder", "+i8388621.29609,m824255902,/,\tdev", "dev", fitFolder, 0, 1996, 2, 13, 23, 58},
    {"Windows, day first", "14.01.2020  17:30                  12 de.txt", "de.txt", fitFile, 12,
     2020, 1, 14, 17, 30},
    {"Windows, slashes", "2020/01/14  05:30AM       <DIR>   w", "w", fitFolder, 0, 2020, 1, 14, 5,
     30},
};

TEST(FtpListParser, ParsesLinesOfKnownServers) {
  TDateTime now = Utc(2026, 12, 14, 12);
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.source);
    TFtpDirItem item;
    TListParseResult r = ParseListLine(c.line, now, item);
    ASSERT_EQ(r, lprEntry);
    EXPECT_EQ(item.Name, c.name);
    EXPECT_EQ(item.RawName, c.name);
    EXPECT_EQ(item.Type, c.type);
    EXPECT_EQ(item.Size, c.size);
    EXPECT_NEAR(item.Modified, Utc(c.y, c.m, c.d, c.h, c.n), 1.0 / 86400 * 60);
  }
}

// A listing time stands for a whole unit of its precision: comparisons and
// the time written after a download depend on knowing which unit.
const struct {
  const char* line;
  int32_t precision;
} kListPrecisions[] = {
    {"-rw-r--r-- 1 ftp ftp 1234 Mar  5 17:30 recent", kTimeToMinute},
    {"-rw-r--r-- 1 ftp ftp 1234 Jan 14  2020 older than six months", kTimeToDay},
    {"-rw-r--r-- 1 u g 42  5 d\xC3\xA9"
     "c. 10:30 day first",
     kTimeToMinute},
    {"-rw-r--r-- 1 u g 1234 2020-01-01 12:00 long-iso", kTimeToMinute},
    {"-rw-r--r-- 1 u g 7 2021-03-15 17:45:30.123456789 +0100 full-iso", kTimeToSecond},
    {"-rw-r--r-- 1 u g 7 2021-03-15 17:45:30 iso seconds", kTimeToSecond},
    {"drwxr-xr-x 2 u g 4096 2019-07-04 iso date only", kTimeToDay},
    {"-rw-r--r-- 1 u g 1 Jan  1 12:00:07 2020-style clock with seconds", kTimeToSecond},
    {"01-14-20  12:05PM       <DIR>          iis", kTimeToMinute},
    {"+i8388621.48594,m825718503,r,s280,\teplf", kTimeToSecond},
};

TEST(FtpListParser, EveryListingTimeKnowsItsPrecision) {
  for (const auto& c : kListPrecisions) {
    TFtpDirItem item;
    ASSERT_EQ(ParseListLine(c.line, Utc(2026, 12, 14, 12), item), lprEntry) << c.line;
    EXPECT_EQ(item.TimePrecision, c.precision) << c.line;
  }
  TFtpDirItem item;
  ASSERT_EQ(ParseMlsdLine("type=file;size=1;modify=20240229235959; m", item), lprEntry);
  EXPECT_EQ(item.TimePrecision, kTimeToSecond);
}

// Lines without an entry are told apart from lines that cannot be read: a
// line that cannot be read may have been a file, so the listing is not whole.
const struct {
  const char* line;
  TListParseResult result;
} kLinesWithoutEntry[] = {
    {"total 48", lprNotEntry},
    {"insgesamt 12", lprNotEntry},
    {"total 12K", lprNotEntry},
    {"", lprNotEntry},
    {"\r", lprNotEntry},
    {"   \t", lprNotEntry},
    {"garbage here", lprUnreadable},
    {"total", lprUnreadable},
    {"\x1b[31m-rw-r--r-- 1 u g 5 Jan 14 2020 colour", lprUnreadable},
    {"-rw-r--r-- 1 u g notanumber Jan 1 2020 x", lprUnreadable},
    {"-rw-r--r-- 1 u g 5 Foo 1 2020 x", lprUnreadable},
    {"-rw-r--r-- 1 u g 5 Feb 30 2020 x", lprUnreadable},
    {"-rw-r--r-- 1 u g 5 Jan 14 2020", lprUnreadable},
    {"-rw-r--r-- 1 u g -5 Jan 14 2020 negative", lprUnreadable},
    {"-rw-r--r-- 1 u g 9223372036854775808 Jan 14 2020 past 2^63", lprUnreadable},
    {"-rw-r--r-- 1 u g 99999999999999999999999 Jan 14 2020 absurd", lprUnreadable},
    {"-rw-r--r-- 1 u g 5 2020-13-01 12:00 month 13", lprUnreadable},
    {"13-40-20  12:00PM  <DIR> x", lprUnreadable},
    {"01-14-20  12:00PM  -1 negative", lprUnreadable},
    {"01-14-20  12:00PM  99999999999999999999 absurd", lprUnreadable},
    {"+i1,m2,r", lprUnreadable},
    {"+s-1,r,\tnegative", lprUnreadable},
};

TEST(FtpListParser, LinesWithoutAnEntryAreKnownOrUnreadable) {
  for (const auto& c : kLinesWithoutEntry) {
    TFtpDirItem item;
    EXPECT_EQ(ParseListLine(c.line, 46000, item), c.result) << c.line;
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
  EXPECT_EQ(ParseMlsdLine("", item), lprNotEntry);
  EXPECT_EQ(ParseMlsdLine("nospace", item), lprUnreadable);
  EXPECT_EQ(ParseMlsdLine("type=file;size=-1; negative", item), lprUnreadable);
  EXPECT_EQ(ParseMlsdLine("type=file;size=99999999999999999999; absurd", item), lprUnreadable);

  EXPECT_TRUE(MlstSaysFolder("Type=dir;modify=20200101000000; /a"));
  EXPECT_TRUE(MlstSaysFolder("type=cdir; /a"));
  EXPECT_FALSE(MlstSaysFolder("type=file;size=3; /a dir"));
  EXPECT_FALSE(MlstSaysFolder("size=3; /a"));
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
