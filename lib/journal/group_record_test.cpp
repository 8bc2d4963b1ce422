/*
 * Exercises the version 7 record and end marker codec end to end: encode_group_record, with
 * 4096-byte blocks, picks the fewest blocks that hold a record, the header bytes match the layout,
 * inputs that cannot form one record throw before anything is built, and decode_group_record and
 * decode_end_marker refuse every unit that breaks a framing rule. A final randomized test checks
 * that whatever a decoder accepts after damage re-encodes to the same bytes. fix_checksum lets a
 * case break one rule without also breaking the checksum.
 */
#include "lib/journal/group_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/journal/group_record_format.h"
#include "lib/layout/geometry.h"

namespace teskar {
namespace {
namespace grf = group_record_format;

// Every byte but the first is 0x5A; the first is the operation code, so `size` must be at least 1.
Bytes operation(std::size_t size, std::uint8_t code = 1) {
  Bytes bytes(size, 0x5A);
  bytes[0] = code;
  return bytes;
}

// Sets the checksum right again after a change, so that only the change
// itself is judged.
void fix_checksum(Bytes& unit) {
  // The checksum covers the unit with its own field as zero, so the field is cleared before it is
  // computed.
  store_u64(unit, grf::kChecksum, 0);
  store_u64(unit, grf::kChecksum, crc64_xz(unit));
}

TEST(GroupRecord, RoundTripsWithTheFewestBlocksThatHoldIt) {
  // Header 32 bytes, 4 more per operation: a payload of 4060 fills one block.
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t blocks;
  };
  // A unit is 32 + 4 per operation + the operation bytes. For example, {100, 2000, 1952} gives 32
  // + 12 + 4052 = 4096, exactly one block, and {70000, 1, 3} gives 70048 bytes, which needs 18
  // blocks. 256 * 4096 - 36 plus 36 fills all 256 blocks.
  const Case cases[] = {
      {{1}, 1},
      {{4060}, 1},
      {{4061}, 2},
      {{100, 2000, 1952}, 1},
      {{100, 2000, 1953}, 2},
      {{70000, 1, 3}, 18},
      {{256 * 4096 - 36}, 256},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> operations;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      operations.push_back(operation(c.sizes[k], static_cast<std::uint8_t>(k + 1)));
    }
    const Bytes unit = encode_group_record(77, operations);
    // The first operation size is printed so that a failure shows which case it came from.
    ASSERT_EQ(unit.size(), c.blocks * kBlockSize) << c.sizes[0];
    const std::optional<GroupRecordStart> start = read_group_record_start(unit);
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->end_marker);
    EXPECT_EQ(start->blocks, c.blocks);
    EXPECT_EQ(start->sequence, 77u);
    EXPECT_EQ(decode_group_record(unit), (GroupRecord{77, operations}));
  }
}

TEST(GroupRecord, HeaderAndEndMarkerBytesAreAsDocumented) {
  // A sequence with eight distinct bytes shows their little-endian order. The length is 39: 32
  // header bytes, 4 bytes of length and 3 operation bytes.
  const Bytes unit = encode_group_record(0x0102030405060708ULL, std::vector<Bytes>{{4, 9, 9}});
  const Bytes head(unit.begin(), unit.begin() + 39);
  const Bytes expected_head = {'P', 'J', 'R', '7', 1, 0, 1, 0, 8, 7, 6, 5, 4, 3, 2, 1, 39, 0, 0, 0, 1, 0, 0, 0};
  // Bytes 24 to 31 hold the checksum and are checked separately against a zeroed copy below.
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 24), expected_head);
  EXPECT_EQ(Bytes(head.begin() + 32, head.end()), (Bytes{3, 0, 0, 0, 4, 9, 9}));
  Bytes zeroed = unit;
  store_u64(zeroed, grf::kChecksum, 0);
  EXPECT_EQ(load_u64(unit, grf::kChecksum), crc64_xz(zeroed));

  const Bytes marker = encode_end_marker(42);
  ASSERT_EQ(marker.size(), kBlockSize);
  // The end marker's length is 32: a header only, with an operation count of zero, naming the next
  // sequence, 42.
  EXPECT_EQ(Bytes(marker.begin(), marker.begin() + 24),
            (Bytes{'P', 'J', 'R', '7', 2, 0, 1, 0, 42, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode_end_marker(marker), 42u);
  EXPECT_FALSE(decode_group_record(marker));
  EXPECT_FALSE(decode_end_marker(unit));
  EXPECT_FALSE(decode_end_marker(Bytes(kBlockSize, 0)));  // zeros are no end marker
}

TEST(GroupRecord, WhatDoesNotFitOneRecordIsRefusedBeforeAnythingIsBuilt) {
  EXPECT_THROW(encode_group_record(1, std::vector<Bytes>{}), std::invalid_argument);
  EXPECT_THROW(encode_group_record(1, std::vector<Bytes>{Bytes{}}), std::invalid_argument);
  // Adding the 36 framing bytes to this operation puts the unit one byte past 256 blocks.
  const std::vector<Bytes> too_big{operation(256 * 4096 - 35)};
  try {
    encode_group_record(1, too_big);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::MetadataFull);
    EXPECT_STREQ(e.what(), "journal record exceeds 256 blocks");
  }
  // The operation count is a u16, so 65535 operations is the most one record can hold.
  EXPECT_FALSE(fits_one_record(std::vector<std::size_t>(65536, 1)));
  EXPECT_TRUE(fits_one_record(std::vector<std::size_t>(65535, 1)));
  EXPECT_FALSE(fits_one_record(std::vector<std::size_t>{}));
}

TEST(GroupRecord, EveryBrokenRuleMakesTheRecordNotWhole) {
  const std::vector<Bytes> operations{operation(10), operation(5000), operation(3)};
  // 10 + 5000 + 3 operation bytes, plus 12 length bytes and 32 header bytes, gives 5057 bytes in
  // 8192.
  const Bytes good = encode_group_record(9, operations);  // 5057 bytes: two blocks
  ASSERT_TRUE(decode_group_record(good));
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    bool checksum_fixed;
  };
  const Case cases[] = {
      {"magic", [](Bytes& u) { u[3] = '6'; }, true},
      {"kind", [](Bytes& u) { u[grf::kKind] = 3; }, true},
      {"end marker kind", [](Bytes& u) { u[grf::kKind] = grf::kEndMarker; }, true},
      {"reserved byte", [](Bytes& u) { u[grf::kReservedByte] = 1; }, true},
      {"reserved word", [](Bytes& u) { store_u16(u, grf::kReservedWord, 1); }, true},
      {"no blocks", [](Bytes& u) { store_u16(u, grf::kBlockCount, 0); }, true},
      {"more blocks than the length needs", [](Bytes& u) { store_u16(u, grf::kBlockCount, 3); }, true},
      {"fewer blocks than the length needs", [](Bytes& u) { store_u16(u, grf::kBlockCount, 1); }, true},
      {"length past the blocks", [](Bytes& u) { store_u32(u, grf::kLength, 2 * 4096 + 1); }, true},
      {"length short of the operations", [](Bytes& u) { store_u32(u, grf::kLength, 5044); }, true},
      {"no operations", [](Bytes& u) { store_u16(u, grf::kOperationCount, 0); }, true},
      {"one operation fewer", [](Bytes& u) { store_u16(u, grf::kOperationCount, 2); }, true},
      {"one operation more", [](Bytes& u) { store_u16(u, grf::kOperationCount, 4); }, true},
      {"an empty operation", [](Bytes& u) { store_u32(u, grf::kPayload, 0); }, true},
      {"an operation past the payload", [](Bytes& u) { store_u32(u, grf::kPayload, 6000); }, true},
      {"padding not zero", [](Bytes& u) { u.back() = 1; }, true},
      {"a flipped bit in the header", [](Bytes& u) { u[grf::kSequence] ^= 1; }, false},
      {"a flipped bit in the last block", [](Bytes& u) { u[4096 + 100] ^= 0x80; }, false},
      {"a flipped checksum bit", [](Bytes& u) { u[grf::kChecksum + 7] ^= 1; }, false},
      {"a block short", [](Bytes& u) { u.resize(4096); }, false},
      {"a zero block at the end", [](Bytes& u) { std::fill(u.begin() + 4096, u.end(), 0); }, false},
  };
  // Each case changes a fresh copy. Cases marked checksum_fixed are resealed, so only the broken
  // rule can make the decoder refuse the unit.
  for (const Case& c : cases) {
    Bytes unit = good;
    c.change(unit);
    if (c.checksum_fixed) fix_checksum(unit);
    EXPECT_FALSE(decode_group_record(unit)) << c.what;
  }
}

// Random changes to records and end markers never crash the decoders, and
// what they accept is exactly what an encoder makes of it.
TEST(GroupRecord, DecodersSurviveRandomDamageAndAcceptOnlyCanonicalUnits) {
  // A fixed seed makes every round repeatable; the round number is printed on a failure.
  std::mt19937_64 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::vector<Bytes> operations(1 + random() % 4);
    for (Bytes& op : operations) op = operation(1 + random() % 3000, static_cast<std::uint8_t>(random()));
    // One round in five starts from an end marker, the rest from a record.
    Bytes unit = round % 5 == 0 ? encode_end_marker(random()) : encode_group_record(random(), operations);
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; ++k) {
      // Half of the changes land in the 32 header bytes, where most of the rules apply.
      const std::size_t at = random() % 2 == 0 ? random() % grf::kHeaderSize : random() % unit.size();
      unit[at] = static_cast<std::uint8_t>(random());
    }
    // Resealing half of the damaged units lets their changes get past the checksum and reach the
    // field checks.
    if (random() % 2 == 0) fix_checksum(unit);
    if (const std::optional<GroupRecord> record = decode_group_record(unit)) {
      // Equality with a fresh encoding means that no second byte form of the same record is
      // accepted.
      EXPECT_EQ(encode_group_record(record->sequence, record->operations), unit) << round;
    }
    if (const std::optional<std::uint64_t> next = decode_end_marker(unit)) {
      EXPECT_EQ(encode_end_marker(*next), unit) << round;
    }
  }
}

}  // namespace
}  // namespace teskar
