/*
 * Pins the on-disk layout numbers: data block counts, data ends, checksum area offsets, the region
 * offsets of versions 4 to 6 and two magic strings. These values decide where bytes lie on
 * existing images, so a test that fails here means the format itself has changed.
 */
#include "lib/layout/geometry.h"

#include <gtest/gtest.h>

namespace teskar {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(Geometry, DataAreaFigures) {
  struct Case {
    std::uint32_t version;
    std::uint64_t member_size;
    std::uint64_t blocks;
    std::uint64_t data_end;
    std::uint64_t checksum_area;
  };
  // v6 at 256 MiB + 4095 has less than one block of room: 0 blocks, and the checksum area starts
  // at the member's end. At +3 blocks, one block and its two-page group fill the room exactly.
  const Case cases[] = {
      {4, 512 * MiB, 65536, 512 * MiB, 512 * MiB},
      {5, 384 * MiB, 32704, 0x17FC0000, 402391040},
      {6, 384 * MiB, 32640, 0x17F80000, 402128896},
      {6, 256 * MiB + 4095, 0, 256 * MiB, 256 * MiB + 4095},
      {6, 256 * MiB + 3 * 4096, 1, 256 * MiB + 4096, 256 * MiB + 4096},
      {3, 256 * MiB, 32768, 256 * MiB, 256 * MiB},
  };
  for (const Case& c : cases) {
    const PoolGeometry& g = geometry_for_version(c.version);
    EXPECT_EQ(data_end(c.member_size, g), c.data_end) << "v" << c.version << " " << c.member_size;
    EXPECT_EQ(data_block_count(c.member_size, g), c.blocks) << "v" << c.version;
    EXPECT_EQ(checksum_area_offset(c.member_size, g), c.checksum_area) << "v" << c.version;
  }
}

TEST(Geometry, V5AndV6ChecksumAreasFillTheRoomExactlyOrAlmost) {
  // 384 MiB: v5 blocks and their table fill G exactly; v6 leaves no room for
  // one more block and its group pages.
  const std::uint64_t g = 128 * MiB;
  EXPECT_EQ(32704 * 4096 + 262144, g);
  // 32640 blocks need ceil(32640 / 512) = 64 groups; one more block would still need 64 groups,
  // and 4096 more bytes do not fit.
  EXPECT_EQ(32640 * 4096 + 64 * 8192, g);
}

TEST(Geometry, V6BisectionAgreesWithLinearSearch) {
  const PoolGeometry& g = geometry_for_version(6);
  // Room sizes around the group boundaries at 512 and 1024 blocks, where the bisection is most
  // likely to be off by one.
  for (std::uint64_t extra_blocks : {0ull, 1ull, 2ull, 511ull, 512ull, 513ull, 514ull, 1025ull, 5000ull}) {
    const std::uint64_t room = extra_blocks * 4096;
    std::uint64_t n = 0;
    while ((n + 1) * 4096 + (n + 1 + 511) / 512 * 8192 <= room) ++n;
    EXPECT_EQ(data_block_count(g.data_start + room, g), n) << extra_blocks;
  }
}

TEST(Geometry, RegionsOfVersionsFourToSix) {
  const PoolGeometry& g = geometry_for_version(6);
  EXPECT_EQ(journal_epoch_offset(g, 0), 0x2000u);
  EXPECT_EQ(journal_epoch_offset(g, 1), 0x2002000u);
  EXPECT_EQ(checkpoint_slot_offset(0), 0x4002000u);
  EXPECT_EQ(checkpoint_slot_offset(1), 0xA001000u);
  // Slot 1 ends exactly where data begins: 0xA001000 + 0x5FFF000 = 0x10000000.
  EXPECT_EQ(checkpoint_slot_offset(1) + kCheckpointSlotSize, g.data_start);
  EXPECT_EQ(geometry_for_version(1).header_magic, "TESKAR01");
  EXPECT_EQ(geometry_for_version(5).journal_record_magic, "PJR5");
}

}  // namespace
}  // namespace teskar
