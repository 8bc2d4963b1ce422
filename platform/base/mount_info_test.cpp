/*
 * Checks the mountinfo readers on small hand-written tables. Mount points come back unescaped, and
 * bad or short lines are dropped. The last mount on a point decides its device and type. An empty
 * table yields no points.
 */
#include "platform/base/mount_info.h"

#include <gtest/gtest.h>

namespace teskar::platform {
namespace {

TEST(MountInfo, FifthFieldOfEveryLineUnescaped) {
  // The "\04escape" line has only two octal digits, so its backslash stays. "short line" and the
  // empty line have no fifth field and give no point.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:31 / /tmp/teskar-1000/V rw,nosuid - fuse.teskar teskar rw\n"
      "36 22 0:32 / /mnt/with\\040space\\011tab\\134slash rw - tmpfs tmpfs rw\n"
      "37 22 0:33 / /mnt/not\\04escape rw - tmpfs tmpfs rw\n"
      "short line\n"
      "\n"
      "38 22 0:34 / /last rw - tmpfs tmpfs rw";  // no final line feed
  const std::vector<std::string> expected = {
      "/", "/tmp/teskar-1000/V", "/mnt/with space\ttab\\slash", "/mnt/not\\04escape", "/last"};
  EXPECT_EQ(mount_points_in(table), expected);
}

TEST(MountInfo, DeviceOfTheTopmostMountOnAPoint) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:31 / /drives/V rw,nosuid - fuse.teskar teskar rw\n"
      "36 22 0:32 / /drives/with\\040space rw - tmpfs tmpfs rw\n"
      "37 35 0:45 / /drives/V rw,nosuid - fuse.teskar teskar rw\n";
  // Two lines mount /drives/V. The later one, device 0:45, is on top, so the earlier 0:31 is not
  // reported.
  EXPECT_EQ(device_of_mount_point(table, "/drives/V"), "0:45");
  EXPECT_EQ(device_of_mount_point(table, "/drives/with space"), "0:32");
  EXPECT_EQ(device_of_mount_point(table, "/drives/W"), std::nullopt);
  EXPECT_EQ(type_of_mount_point(table, "/drives/V"), "fuse.teskar");
  EXPECT_EQ(type_of_mount_point(table, "/drives/with space"), "tmpfs");
  EXPECT_EQ(type_of_mount_point(table, "/drives/W"), std::nullopt);
}

TEST(MountInfo, EmptyTableHasNoMountPoints) { EXPECT_TRUE(mount_points_in("").empty()); }

}  // namespace
}  // namespace teskar::platform
