/*
 * Tests the mount and swap resolvers over a FakeSysfs tree: four disks with partitions, md0 over
 * sda1 and sdb1, and dm-0 over sdc1. Mountinfo text is built line by line with mount_line, and
 * node paths resolve through a fixed table, so the fallback to a mount's source runs without real
 * devices. system_disks chains system_mounts and disks_of_mount as a caller would, appending the
 * disks of every system mount into one list.
 */
#include "platform/disks/protected_disks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "platform/disks/testing/fake_sysfs.h"
#include "tests/support/temp_dir.h"

namespace teskar::platform {
namespace {

// Every disk here is fixture text: a fake sysfs tree in a temporary folder,
// mount tables and swap lists given as strings, and device nodes resolved
// through a table. No test opens or reads a device.
constexpr DeviceNumber sda{8, 0}, sda1{8, 1}, sda2{8, 2}, sdb{8, 16}, sdb1{8, 17}, sdc{8, 32}, sdc1{8, 33},
    sdd{8, 48}, sdd1{8, 49}, md0{9, 0}, dm0{253, 0};

std::string mount_line(int id, const std::string& device, const std::string& point, const std::string& type,
                       const std::string& source) {
  // Fields in mountinfo order: mount id, parent id 1, M:m device, root "/", mount point, options,
  // one optional field, the "-" separator, type, source and super options.
  return std::to_string(id) + " 1 " + device + " / " + point + " rw,relatime shared:1 - " + type + " " + source +
         " rw\n";
}

// sda and sdb carry a mirror (md0); dm-0 lies on sdc1; sdd is a spare disk.
class ProtectedDisksTest : public ::testing::Test {
 protected:
  ProtectedDisksTest() : sysfs(dir.path()) {
    sysfs.disk("sda", sda);
    // Start and size are in 512-byte units; sda2 stays outside md0, so a mount on it reaches sda
    // alone.
    sysfs.partition("sda", "sda1", sda1, 1, 2048, 2048);
    sysfs.partition("sda", "sda2", sda2, 2, 4096, 2048);
    sysfs.disk("sdb", sdb);
    sysfs.partition("sdb", "sdb1", sdb1, 1, 2048, 2048);
    sysfs.disk("sdc", sdc);
    sysfs.partition("sdc", "sdc1", sdc1, 1, 2048, 2048);
    sysfs.disk("sdd", sdd);
    sysfs.partition("sdd", "sdd1", sdd1, 1, 2048, 2048);
    sysfs.stacked("md0", md0, {"sda1", "sdb1"});
    sysfs.stacked("dm-0", dm0, {"sdc1"});
  }

  // Device nodes as the fixture's /dev would hold them.
  NodeResolver nodes() const {
    // Only these four nodes resolve; any other path, such as "/dev/gone", names no device and
    // leads to ENODEV.
    static const std::map<std::string, DeviceNumber> table = {
        {"/dev/md0", md0}, {"/dev/mapper/vg-root", dm0}, {"/dev/sda2", sda2}, {"/dev/sdd1", sdd1}};
    return [](const std::filesystem::path& p) -> std::optional<DeviceNumber> {
      const auto it = table.find(p.string());
      if (it == table.end()) return std::nullopt;
      return it->second;
    };
  }

  // Stops at the first failed mount; `error` then holds that status, else the status of the last
  // mount, and the disks found so far are kept.
  std::vector<DeviceNumber> system_disks(const std::string& mountinfo, int* error = nullptr) const {
    std::vector<DeviceNumber> disks;
    for (const MountEntry& m : system_mounts(mountinfo)) {
      const Status s = disks_of_mount(m, topology, nodes(), disks);
      if (error != nullptr) *error = s.error;
      if (!s.ok()) break;
    }
    return disks;
  }

  teskar::testing::TempDir dir;
  testing::FakeSysfs sysfs;
  // Members are built before the constructor body writes the devices, so the topology's folder
  // exists but is still empty when it is constructed.
  BlockTopology topology{dir.path()};
};

TEST_F(ProtectedDisksTest, SystemDisksThroughStackedDevices) {
  const struct {
    const char* what;
    std::string mountinfo;
    std::vector<DeviceNumber> disks;
  } cases[] = {
      {"root on md over two disks", mount_line(20, "9:0", "/", "ext4", "/dev/md0"), {sda, sdb}},
      {"root on device-mapper", mount_line(20, "253:0", "/", "xfs", "/dev/mapper/vg-root"), {sdc}},
      {"root with a private device number, found by its source",
       mount_line(20, "0:40", "/", "btrfs", "/dev/mapper/vg-root"), {sdc}},
      {"/boot and /boot/efi on further disks",
       mount_line(20, "253:0", "/", "xfs", "/dev/mapper/vg-root") + mount_line(21, "8:2", "/boot", "ext4", "/dev/sda2") +
           mount_line(22, "8:49", "/boot/efi", "vfat", "/dev/sdd1"),
       {sdc, sda, sdd}},
      {"/usr counts, /home does not",
       mount_line(20, "8:2", "/", "ext4", "/dev/sda2") + mount_line(21, "8:49", "/home", "ext4", "/dev/sdd1") +
           mount_line(22, "8:17", "/usr", "ext4", "/dev/sdb1"),
       {sda, sdb}},
      {"an untriggered automount of /boot/efi holds nothing",
       mount_line(20, "8:2", "/", "ext4", "/dev/sda2") + mount_line(21, "0:45", "/boot/efi", "autofs", "systemd-1"),
       {sda}},
      {"a triggered automount of /boot/efi counts",
       mount_line(20, "8:2", "/", "ext4", "/dev/sda2") + mount_line(21, "0:45", "/boot/efi", "autofs", "systemd-1") +
           mount_line(22, "8:49", "/boot/efi", "vfat", "/dev/sdd1"),
       {sda, sdd}},
      {"the topmost mount on / counts",
       mount_line(20, "8:49", "/", "ext4", "/dev/sdd1") + mount_line(21, "253:0", "/", "xfs", "/dev/mapper/vg-root"),
       {sdc}},
  };
  for (const auto& c : cases) {
    // Starting at -1 proves a status was written.
    int error = -1;
    EXPECT_EQ(system_disks(c.mountinfo, &error), c.disks) << c.what;
    EXPECT_EQ(error, 0) << c.what;
  }
}

TEST_F(ProtectedDisksTest, RootWithoutABlockDeviceIsUnresolved) {
  int error = 0;
  // "overlay" is no path; the second case has an unknown device number and a source the table does
  // not resolve, and both end in ENODEV.
  system_disks(mount_line(20, "0:51", "/", "overlay", "overlay"), &error);
  EXPECT_EQ(error, ENODEV);
  system_disks(mount_line(20, "0:51", "/", "btrfs", "/dev/gone"), &error);
  EXPECT_EQ(error, ENODEV);
}

TEST_F(ProtectedDisksTest, SystemMountsFirstRootThenTheOthers) {
  // /boot comes before / in the text, yet "/" must come first, and /proc is no system point.
  const std::string table = mount_line(21, "8:2", "/boot", "ext4", "/dev/sda2") +
                            mount_line(20, "9:0", "/", "ext4", "/dev/md0") +
                            mount_line(23, "0:31", "/proc", "proc", "proc");
  const std::vector<MountEntry> mounts = system_mounts(table);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[0].device, "9:0");
  EXPECT_EQ(mounts[0].source, "/dev/md0");
  EXPECT_EQ(mounts[0].type, "ext4");
  EXPECT_EQ(mounts[1].point, "/boot");
  // Only the /boot line is kept, and /boot alone still counts.
  EXPECT_TRUE(system_mounts(table.substr(0, table.find('\n') + 1)).size() == 1);
}

TEST_F(ProtectedDisksTest, SwapAreasResolveToTheirDisks) {
  // "/" on md0 covers sda and sdb; /home on dm-0 covers sdc.
  const std::string mounts = mount_line(20, "9:0", "/", "ext4", "/dev/md0") +
                             mount_line(21, "253:0", "/home", "xfs", "/dev/mapper/vg-root");
  const struct {
    const char* what;
    SwapArea area;
    std::vector<DeviceNumber> disks;
  } cases[] = {
      {"swap file on the root file system", {"/swapfile", false}, {sda, sdb}},
      {"swap file in a folder named like a mount point", {"/homework/swap", false}, {sda, sdb}},
      {"swap file on the file system mounted deeper", {"/home/user/swap", false}, {sdc}},
      {"swap partition", {"/dev/sdd1", true}, {sdd}},
      {"swap on device-mapper", {"/dev/mapper/vg-root", true}, {sdc}},
  };
  for (const auto& c : cases) {
    std::vector<DeviceNumber> disks;
    EXPECT_TRUE(disks_of_swap(c.area, mounts, topology, nodes(), disks).ok()) << c.what;
    EXPECT_EQ(disks, c.disks) << c.what;
  }
  std::vector<DeviceNumber> disks;
  // A partition path absent from the node table, and a relative file path under no mount, both
  // give ENODEV.
  EXPECT_EQ(disks_of_swap({"/dev/gone", true}, mounts, topology, nodes(), disks).error, ENODEV);
  EXPECT_EQ(disks_of_swap({"relative/swap", false}, mounts, topology, nodes(), disks).error, ENODEV);
}

TEST(SwapAreas, ParsesTheKernelTable) {
  const std::string table =
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/sdd1                               partition\t1048572\t\t0\t\t-2\n"
      "/var/swap\\040file                       file\t\t524284\t\t0\t\t-3\n";
  const auto areas = swap_areas_in(table);
  ASSERT_TRUE(areas.has_value());
  ASSERT_EQ(areas->size(), 2u);
  EXPECT_EQ((*areas)[0].path, "/dev/sdd1");
  EXPECT_TRUE((*areas)[0].partition);
  EXPECT_EQ((*areas)[1].path, "/var/swap file");
  EXPECT_FALSE((*areas)[1].partition);

  // A title with no areas and empty text both give an empty list, not nothing.
  EXPECT_EQ(swap_areas_in("Filename\tType\tSize\tUsed\tPriority\n"), std::vector<SwapArea>{});
  EXPECT_EQ(swap_areas_in(""), std::vector<SwapArea>{});
  // A line with its path but no type makes the whole table nothing.
  EXPECT_EQ(swap_areas_in("Filename\tType\n/dev/sdd1\n"), std::nullopt);
}

}  // namespace
}  // namespace teskar::platform
