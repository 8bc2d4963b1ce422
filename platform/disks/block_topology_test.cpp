/*
 * Tests BlockTopology against a fake sysfs built in a temporary folder. The fake holds two
 * partitioned disks, a partitioned md mirror over one partition of each, and a device-mapper
 * device stacked on another. Each test checks one reader's results or error numbers, plus which
 * device-number text is accepted.
 */
#include "platform/disks/block_topology.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/disks/testing/fake_sysfs.h"
#include "tests/support/temp_dir.h"

namespace teskar::platform {
namespace {

constexpr DeviceNumber sda{8, 0}, sda1{8, 1}, sda2{8, 2}, sdb{8, 16}, sdb1{8, 17}, md0{9, 0}, md0p1{259, 3},
    dm0{253, 0}, dm1{253, 1};

// Two disks; md0 mirrors a partition of each and is itself partitioned;
// dm-0 sits on sda2 and dm-1 on dm-0 (a volume inside an encrypted one).
class BlockTopologyTest : public ::testing::Test {
 protected:
  BlockTopologyTest() : sysfs(dir.path()) {
    sysfs.disk("sda", sda);
    sysfs.partition("sda", "sda1", sda1, 1, 2048, 204800);
    // Start and size are in 512-byte units as in sysfs, so the place test expects an offset of
    // 206848 * 512 bytes.
    sysfs.partition("sda", "sda2", sda2, 2, 206848, 1000);
    sysfs.disk("sdb", sdb);
    sysfs.partition("sdb", "sdb1", sdb1, 1, 2048, 204800);
    sysfs.stacked("md0", md0, {"sda1", "sdb1"});
    sysfs.partition("md0", "md0p1", md0p1, 1, 8, 100);
    sysfs.stacked("dm-0", dm0, {"sda2"});
    sysfs.stacked("dm-1", dm1, {"dm-0"});
  }

  teskar::testing::TempDir dir;
  testing::FakeSysfs sysfs;
  // Declared after dir, so the folder exists when the topology is built from its path.
  BlockTopology topology{dir.path()};
};

TEST_F(BlockTopologyTest, PartitionPlaceInBytesWithItsDisk) {
  PartitionPlace place;
  ASSERT_TRUE(topology.partition_place(sda2, place).ok());
  EXPECT_EQ(place.partition, sda2);
  EXPECT_EQ(place.disk, sda);
  EXPECT_EQ(place.number, 2u);
  EXPECT_EQ(place.offset, 206848u * 512);
  EXPECT_EQ(place.length, 1000u * 512);
  EXPECT_EQ(place.disk_name, "sda");
}

TEST_F(BlockTopologyTest, PartitionPlaceRefusesDisksAndUnknownDevices) {
  PartitionPlace place;
  EXPECT_EQ(topology.partition_place(sda, place).error, ENXIO);
  // md0 is stacked, not a partition, so it is refused like a disk.
  EXPECT_EQ(topology.partition_place(md0, place).error, ENXIO);
  EXPECT_EQ(topology.partition_place(DeviceNumber{8, 99}, place).error, ENOENT);
}

TEST_F(BlockTopologyTest, DisksUnderEachKindOfDevice) {
  const struct {
    DeviceNumber device;
    std::vector<DeviceNumber> disks;
  } cases[] = {
      {sda, {sda}},        {sda2, {sda}},       {md0, {sda, sdb}},
      {md0p1, {sda, sdb}}, {dm1, {sda}},        {sdb1, {sdb}},
  };
  // md0p1 goes through md0 to its members' disks; dm1 goes through dm-0 and sda2 down to sda.
  for (const auto& c : cases) {
    std::vector<DeviceNumber> disks;
    ASSERT_TRUE(topology.disks_under(c.device, disks).ok()) << c.device.text();
    EXPECT_EQ(disks, c.disks) << c.device.text();
  }
  std::vector<DeviceNumber> disks;
  EXPECT_EQ(topology.disks_under(DeviceNumber{0, 40}, disks).error, ENOENT);
}

TEST_F(BlockTopologyTest, PartitionsAndNames) {
  std::vector<std::string> names;
  for (const NamedDevice& p : topology.partitions()) names.push_back(p.name);
  // Names come back in byte order, so md0p1 sorts before the sd names.
  EXPECT_EQ(names, (std::vector<std::string>{"md0p1", "sda1", "sda2", "sdb1"}));
  EXPECT_EQ(topology.device_named("dm-1"), dm1);
  EXPECT_EQ(topology.device_named("sdz"), std::nullopt);
  // A name holding '/' is refused before any path is built.
  EXPECT_EQ(topology.device_named("../block"), std::nullopt);
}

TEST(DeviceNumber, ParsesOnlyMajorColonMinor) {
  EXPECT_EQ(parse_device_number("259:3\n"), (DeviceNumber{259, 3}));
  // Each of these has missing, extra or signed parts or a leading space, and must give nothing;
  // the trailing newline sysfs writes is accepted above.
  for (const char* bad : {"", "8", "8:", ":1", "8:1x", "-8:1", "8:1:2", " 8:1"}) {
    EXPECT_EQ(parse_device_number(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace teskar::platform
