/*
 * Tests the detection of new mounts at three levels: parsing the table text, watching an ordinary
 * file that stands in for the table, and watching the kernel's table during a real tmpfs mount.
 * Open records the mounts already present. After that, each NewMounts call reads the table again,
 * returns what was added since the previous call and takes the current state as the new baseline.
 */
#include "platform/mount_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The mount point is the fifth field. The table writes special characters as a backslash with
// three octal digits: \040 is a blank, \011 a tab and \134 the backslash itself. The backslashes
// are doubled only for the C++ literal.
const char kTable[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "25 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "31 22 8:17 / /media/user/My\\040Disk rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
    "32 22 8:18 / /media/back\\134slash\\011tab rw shared:21 - vfat /dev/sdb2 rw\n";

TEST(MountInfo, MountPointsWithTheirEscapesUndone) {
  EXPECT_THAT(ParseMountInfo(kTable),
              ElementsAre("/", "/proc", "/media/user/My Disk", "/media/back\\slash\ttab"));
  // Lines that are no table lines, and a last line without its end.
  EXPECT_THAT(ParseMountInfo("\ngarbage\n40 22 0:50 / /mnt/x rw - tmpfs tmpfs rw"),
              ElementsAre("/mnt/x"));
}

TEST(MountWatchFile, ReportsEachNewMountOnceAfterTheBaseline) {
  test::TempDir dir;
  const std::string table = dir.file("mountinfo");
  test::WriteAll(table, kTable);
  TMountWatch watch(table);
  std::string error;
  ASSERT_TRUE(watch.Open(&error)) << error;
  EXPECT_GE(watch.Fd(), 0);
  EXPECT_THAT(watch.NewMounts(), IsEmpty());  // what was there before

  // The first added line repeats the path of mount 31 under the id 40, so a comparison by path
  // alone would miss it.
  test::WriteAll(table, std::string(kTable) +
                            "40 31 0:50 / /media/user/My\\040Disk rw - tmpfs tmpfs rw\n"
                            "41 22 8:33 / /media/stick rw - vfat /dev/sdc1 rw\n");
  // A second mount over an existing point counts as new.
  EXPECT_THAT(watch.NewMounts(), ElementsAre("/media/user/My Disk", "/media/stick"));
  EXPECT_THAT(watch.NewMounts(), IsEmpty());

  // Unmounted and mounted again: new again.
  test::WriteAll(table, kTable);
  EXPECT_THAT(watch.NewMounts(), IsEmpty());
  test::WriteAll(table, std::string(kTable) + "42 22 8:33 / /media/stick rw - vfat /dev/sdc1 rw\n");
  EXPECT_THAT(watch.NewMounts(), ElementsAre("/media/stick"));
}

TEST(MountWatchFile, MissingTableIsReported) {
  TMountWatch watch("/no/such/mountinfo");
  std::string error;
  EXPECT_FALSE(watch.Open(&error));
  EXPECT_NE(error.find("/no/such/mountinfo"), std::string::npos) << error;
  // After a failed Open the watch stays usable in a limited way: there is no descriptor to poll,
  // and NewMounts returns an empty list.
  EXPECT_EQ(watch.Fd(), -1);
  EXPECT_THAT(watch.NewMounts(), IsEmpty());
}

// A real mount, in a mount namespace of this test process's own so that
// nothing of it reaches the rest of the machine.
TEST(MountWatchKernel, TmpfsMountWakesPollAndIsReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // The process stays in this namespace for good, so tests that run later in it are affected as
  // well.
  if (unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  // A new namespace inherits shared propagation, through which the mount below could still reach
  // the original one. The flags cut that link for the whole tree.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
  test::TempDir dir;
  // The blank in the name sends a real kernel escape through the parser.
  const std::string point = dir.file("stick dir");
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);

  TMountWatch watch;
  std::string error;
  ASSERT_TRUE(watch.Open(&error)) << error;
  EXPECT_THAT(watch.NewMounts(), IsEmpty());
  // The kernel announces a changed table through POLLPRI. The table always counts as readable, so
  // waiting for POLLIN would return at once.
  pollfd p{watch.Fd(), POLLPRI, 0};
  ASSERT_EQ(poll(&p, 1, 0), 0) << "nothing changed yet";

  if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLPRI);
  EXPECT_THAT(watch.NewMounts(), ElementsAre(point));
  EXPECT_THAT(watch.NewMounts(), IsEmpty());
  // The scratch folder cannot be removed while something is mounted inside it, so this comes
  // before the TempDir is destroyed.
  EXPECT_EQ(umount(point.c_str()), 0);
}

}  // namespace
}  // namespace tw
