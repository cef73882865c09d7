/*
 * Exercises how lists of file masks are compiled and how paths, attributes, sizes and file times
 * are then judged against them. Most tests assign Values and then call RefreshFilters, which
 * tidies the list and builds the Filters that IsIncluded and IsExcluded match with. The time
 * checks share a fixture with a frozen clock, and there order matters: the local check remembers
 * names it has left out, and the remote check for the same name relies on that memory until it is
 * cleared.
 */
#include "core/filters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/profile_folders.h"
#include "platform/file_info.h"

namespace tw {
namespace {

// Assigns through the reference that Values() returns and recompiles at once, so the checks that
// follow see masks built from the new list. Without folders, server paths are not mapped.
template <typename F>
void SetValues(F& filter, const TStringList& values, const TProfileFolders* folders = nullptr) {
  filter.Values() = values;
  filter.RefreshFilters(folders);
}

TEST(FiltersTest, DefaultsAndCompiling) {
  TExclude e;
  EXPECT_EQ(e.Values(), TStringList{"*.tmp;"});
  EXPECT_FALSE(e.ExcludeHiddenFiles);
  EXPECT_FALSE(e.ExcludeSystemFiles);
  EXPECT_EQ(e.TimeExclusionType, ttDays);
  EXPECT_TRUE(TInclude().Values().empty());
  EXPECT_TRUE(TExtFilter().Values().empty());

  // The list elements are joined into one string. Empty entries vanish and a closing semicolon is
  // added, while blanks around an entry stay in Values and are trimmed only in Filters.
  SetValues(e, {"*.tmp;;; *.bak ", "*.old", ""});
  EXPECT_EQ(e.Values(), TStringList{"*.tmp; *.bak ;*.old;"});
  EXPECT_EQ(e.Filters(), (TStringList{"*.tmp", "*.bak", "*.old", "*.ferrow_checksum*",
                                      "*.ferrow_delta*", "*.ferrow_dirlist*", "*.ferrow_temp*"}));

  // Recompiling starts from scratch.
  SetValues(e, {});
  // The four masks left are the built-in ones, which an empty list does not remove.
  EXPECT_EQ(e.Filters().size(), 4u);
  TInclude i;
  // CR LF, a lone CR and a lone LF each separate entries. An inclusion list gets no built-in
  // masks, so exactly four remain.
  SetValues(i, {"a\r\nb\rc\nd"});
  EXPECT_EQ(i.Filters(), (TStringList{"a", "b", "c", "d"}));
}

TEST(FiltersTest, InclusionByMask) {
  TInclude inc;
  // An empty inclusion list lets everything through; the first mask makes it selective.
  inc.RefreshFilters(nullptr);
  EXPECT_TRUE(inc.IsIncluded("/home/u/a.txt"));
  SetValues(inc, {"*.doc"});
  EXPECT_TRUE(inc.IsIncluded("/home/u/Report.DOC"));
  EXPECT_FALSE(inc.IsIncluded("/home/u/a.txt"));
  EXPECT_TRUE(inc.IsIncluded("b.doc"));
}

TEST(FiltersTest, ExclusionByFolderPathAndMask) {
  TExclude e;
  // One entry of each kind: a folder with all below it, a mask tied to one folder, a bare mask
  // tested against the name alone, and a folder written with a trailing slash.
  SetValues(e, {"/site/cache;/site/*.log;~*;/site/keep/"});
  struct {
    const char* path;
    bool excluded;
  } cases[] = {
      {"/site/cache", true},
      {"/SITE/Cache/x/y.txt", true},
      {"/site/cache2/y.txt", false},
      {"/site/a.log", true},
      {"/site/sub/a.log", false},
      {"/site/~lock", true},
      {"~lock", true},
      {"/site/keep", true},
      {"/site/keep/z", true},
      {"/site/", false},  // no name for a bare mask to match
      {"/site/b.txt", false},
      {"/site/x.ferrow_temp1", true},
      {"a.txt.ferrow_temp1", true},
      {"x.ferrow_checksum", true},
  };
  for (const auto& c : cases) EXPECT_EQ(e.IsExcluded(c.path), c.excluded) << c.path;

  // A bare mask reaches into every folder, a folder entry only its own.
  SetValues(e, {"*.log"});
  EXPECT_TRUE(e.IsExcluded("/site/sub/a.log"));
}

TEST(FiltersTest, MalformedMaskLeavesOnlyItsEntryInert) {
  TExclude e;
  SetValues(e, {"[abc;*.log;/data/old[1;/data/x/[z-a]"});
  EXPECT_TRUE(e.IsExcluded("/data/a.log"));
  // "[abc" must not be read as the set a, b, c, which would match this name, nor as literal text,
  // which would match the next one.
  EXPECT_FALSE(e.IsExcluded("/data/a"));
  EXPECT_FALSE(e.IsExcluded("/data/[abc"));
  // A folder whose name merely looks like a broken mask is still left out.
  EXPECT_TRUE(e.IsExcluded("/data/old[1"));
  EXPECT_TRUE(e.IsExcluded("/data/old[1/f.txt"));
  // Read as a set, "old[1" would match "old1"; the entry counts only as a literal folder name.
  EXPECT_FALSE(e.IsExcluded("/data/old1"));
  EXPECT_FALSE(e.IsExcluded("/data/x/z"));
}

TEST(FiltersTest, ServerPathsMapToLocalOnlyInsideARemoteFolder) {
  TProfileFolders pairs;
  pairs.Add("/home/u/site", "/www");
  pairs.Add("/srv/mirror", "/");
  TExclude e;
  // Both "/www" and "/" cover the first entry, and the "/www" pair supplies the local folder. The
  // macro in the last entry is expanded while compiling, hence the comparison with the current
  // year.
  SetValues(e, {"/www/cache/*.log;/home/u/site/tmp;/pub;/srv/mirror/skip;/etc/x;/www/%YEAR4%y"},
            &pairs);
  int year;
  DecodeDateTime(NowLocal(), &year, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(e.Filters()[0], "/home/u/site/cache/*.log");
  EXPECT_EQ(e.Filters()[1], "/home/u/site/tmp");  // a local folder of a pair
  EXPECT_EQ(e.Filters()[2], "/srv/mirror/pub");   // below the server's root
  EXPECT_EQ(e.Filters()[3], "/srv/mirror/skip");  // local, although "/" covers it too
  EXPECT_EQ(e.Filters()[5], "/home/u/site/" + std::to_string(year) + "y");
  EXPECT_TRUE(e.IsExcluded("/home/u/site/cache/a.log"));
  EXPECT_TRUE(e.IsExcluded("/home/u/site/tmp/b"));

  // With no pair on the server's root, unrelated absolute paths stay local.
  TProfileFolders one;
  one.Add("/home/u/site", "/www");
  SetValues(e, {"/etc/x"}, &one);
  EXPECT_EQ(e.Filters()[0], "/etc/x");
}

TEST(FiltersTest, AttributesSizesExtensionsAndRuntimeExclusion) {
  TExclude e;
  e.RefreshFilters(nullptr);
  // With every switch off no attribute excludes anything; below, each switch acts on its own
  // attribute only.
  EXPECT_FALSE(e.IsExcludedAttributes(faHidden | faReadOnly | faSysFile | faDirectory));
  e.ExcludeHiddenFiles = true;
  EXPECT_TRUE(e.IsExcludedAttributes(faHidden));
  e.ExcludeHiddenFiles = false;
  e.ExcludeReadOnlyFiles = true;
  e.ExcludeSystemFiles = true;
  EXPECT_FALSE(e.IsExcludedAttributes(faHidden));
  EXPECT_TRUE(e.IsExcludedAttributes(faReadOnly));
  EXPECT_TRUE(e.IsExcludedAttributes(faSysFile));

  EXPECT_FALSE(e.IsExcludedSize(INT64_MAX));
  e.ExcludeFileSizeGreater = true;
  // Limits are in units of 1024 bytes and a file exactly at the limit stays: 1024 passes, 1025
  // does not.
  e.FileSizeGreater = 1;
  EXPECT_FALSE(e.IsExcludedSize(1024));
  EXPECT_TRUE(e.IsExcludedSize(1025));
  // 4194304 * 1024 is 4294967296, which would become 0 in 32 bits and leave out the 3 GB file
  // below.
  e.FileSizeGreater = 4194304;  // 4 GB: no 32-bit wrap-around
  EXPECT_FALSE(e.IsExcludedSize(3LL << 30));
  EXPECT_TRUE(e.IsExcludedSize((4LL << 30) + 1));
  e.ExcludeFileSizeGreater = false;
  e.ExcludeFileSizeSmaller = true;
  e.FileSizeSmaller = 2;
  EXPECT_TRUE(e.IsExcludedSize(2047));
  EXPECT_FALSE(e.IsExcludedSize(2048));

  // The second argument supplies masks for this call alone. They ignore case too, and a malformed
  // one matches nothing without disturbing its neighbours.
  EXPECT_TRUE(e.IsExcluded("a.ZIP", {"*.txt", "*.zip"}));
  EXPECT_FALSE(e.IsExcluded("a.zip2", {"*.zip", "[bad"}));

  // Runtime exclusions take effect without RefreshFilters. The trailing slash is optional and
  // everything below the folder is covered, but "/www/bad2" is not.
  e.RuntimeExclusion = {"/www/bad/"};
  EXPECT_TRUE(e.MatchRuntimeExclusion("/www/bad"));
  EXPECT_TRUE(e.IsExcluded("/www/Bad/x/y"));
  EXPECT_FALSE(e.IsExcluded("/www/bad2/y"));
}

class TimeExclusionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is replaced by a fixed moment, so ages such as two days are exact and do not
    // depend on when the test runs.
    e_.Now = [this] { return now_; };
    e_.TimeExclusionValue = 2;
    e_.TimeExclusionType = ttDays;
  }
  // UTC file time of a local time so many days before now.
  TDateTime Ago(double days) const { return LocalToUTC(now_ - days); }

  TDateTime now_ = EncodeDateTime(2024, 6, 15, 12, 0, 0);
  TExclude e_;
};

TEST_F(TimeExclusionTest, OlderThanLeavesOutBothSidesOfAnOldFile) {
  EXPECT_TRUE(e_.IsLocalTimeExcluded("/l/old<>/r/old", false, 0, Ago(3), Ago(5)));
  // The last-write time decides when it is usable: written 1 day ago is within the 2-day limit,
  // although the creation time is 5 days back.
  EXPECT_FALSE(e_.IsLocalTimeExcluded("/l/new<>/r/new", false, 0, Ago(1), Ago(5)));
  // The server copy goes with it whatever its own time says; a name that
  // differs in case is another file.
  EXPECT_TRUE(e_.IsRemoteTimeExcluded("/l/old<>/r/old", false, Ago(0.1)));
  EXPECT_FALSE(e_.IsRemoteTimeExcluded("/l/OLD<>/r/OLD", false, Ago(0.1)));
  EXPECT_FALSE(e_.IsRemoteTimeExcluded("/l/other<>/r/other", false, Ago(0.1)));
  // A name that was not remembered is judged by its own time, so 2.5 days is too old while 0.1
  // days was not.
  EXPECT_TRUE(e_.IsRemoteTimeExcluded("/l/other<>/r/other", false, Ago(2.5)));
  e_.ClearTimeExclusionFiles();
  EXPECT_FALSE(e_.IsRemoteTimeExcluded("/l/old<>/r/old", false, Ago(0.1)));
}

TEST_F(TimeExclusionTest, NewerThanAndTheLimitItself) {
  e_.TimeExclusionOption = toNewerThan;
  e_.TimeExclusionType = ttHours;
  e_.TimeExclusionValue = 2;
  EXPECT_TRUE(e_.IsLocalTimeExcluded("k1", false, 0, Ago(1.0 / 24), 0));
  EXPECT_FALSE(e_.IsLocalTimeExcluded("k2", false, 0, Ago(3.0 / 24), 0));
  // Exactly at the limit: neither older nor newer. Milliseconds of the local
  // file time are dropped first.
  TDateTime at_limit = LocalToUTC(now_ - 2.0 / 24) + 400.0 / kMsPerDay;
  // Were the extra 400 ms kept, the file would be newer than the limit and left out here.
  EXPECT_FALSE(e_.IsLocalTimeExcluded("k3", false, 0, at_limit, 0));
  e_.TimeExclusionOption = toOlderThan;
  EXPECT_FALSE(e_.IsLocalTimeExcluded("k3", false, 0, at_limit, 0));
}

TEST_F(TimeExclusionTest, FoldersZeroLimitAndFallbackTimes) {
  // Folders are exempt from the time limit, however old they are.
  EXPECT_FALSE(e_.IsLocalTimeExcluded("dir", true, 0, Ago(30), Ago(30)));
  EXPECT_FALSE(e_.IsRemoteTimeExcluded("dir", true, Ago(30)));
  // Creation time when the last-write time is unusable, then the item's.
  EXPECT_TRUE(e_.IsLocalTimeExcluded("a", false, Ago(0), NAN, Ago(30)));
  EXPECT_FALSE(e_.IsLocalTimeExcluded("b", false, Ago(0), NAN, Ago(0.5)));
  EXPECT_TRUE(e_.IsLocalTimeExcluded("c", false, Ago(30), NAN, NAN));
  // With no usable time at all the file is kept.
  EXPECT_FALSE(e_.IsLocalTimeExcluded("d", false, NAN, NAN, NAN));
  // A value of 0 switches the time limit off instead of making every past file too old.
  e_.TimeExclusionValue = 0;
  EXPECT_FALSE(e_.IsLocalTimeExcluded("e", false, 0, Ago(3000), 0));
  EXPECT_FALSE(e_.IsRemoteTimeExcluded("e", false, Ago(3000)));
}

TEST(FiltersTest, ExclusionTimePoint) {
  TDateTime now = EncodeDateTime(2024, 6, 15, 12, 0, 0);
  // A year counts as 365 days flat. Going back one calendar year from this date would take 366,
  // because 29 February 2024 lies between.
  EXPECT_DOUBLE_EQ(TExclude::GetExclusionTimePoint(now, ttYears, 1), now - 365);
  EXPECT_DOUBLE_EQ(TExclude::GetExclusionTimePoint(now, ttDays, 3), now - 3);
  EXPECT_DOUBLE_EQ(TExclude::GetExclusionTimePoint(now, ttHours, 6), now - 0.25);
  EXPECT_DOUBLE_EQ(TExclude::GetExclusionTimePoint(now, ttMinutes, 90), now - 90.0 / 1440);
  // 100000 * 365 is 36500000 days, far before any calendar date, so the result has to come from
  // plain subtraction.
  EXPECT_DOUBLE_EQ(TExclude::GetExclusionTimePoint(now, ttYears, 100000), now - 36500000);
}

}  // namespace
}  // namespace tw
