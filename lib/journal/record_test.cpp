/*
 * Tests record framing against hand-built bytes and limits. It checks the exact header layout and
 * block padding, the one-block limit from version 2 against version 1's unpadded records, the
 * boundary of the 32-bit length field, and that record_checksum ignores the stored checksum.
 */
#include "lib/journal/record.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/core/checksum.h"
#include "lib/journal/record_format.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

namespace rf = record_format;
using testing::error_of;
using testing::ThrownError;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

TEST(EncodeRecord, LaysOutHeaderPayloadPaddingAndChecksum) {
  const PoolGeometry& g = geometry_for_version(4);
  const Bytes payload = {0xAA, 0xBB, 0xCC};
  const Bytes unit = encode_record(0x0102030405060708, payload, g);

  ASSERT_EQ(unit.size(), 4096u);
  Bytes expected(4096, 0);
  // Magic, length 23 (20 + 3) little-endian, the sequence bytes reversed, a zero checksum field,
  // then the payload.
  const Bytes head = {'P', 'J', 'R', '4', 23, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC};
  std::copy(head.begin(), head.end(), expected.begin());
  // Computes the checksum over the whole 4096-byte block with its field still zero, then stores
  // it, as encode_record does.
  store_u32(expected, rf::kChecksum, fnv1a32(expected));  // over the whole block, field zero
  EXPECT_EQ(unit, expected);
}

TEST(EncodeRecord, V6PayloadOf4076BytesFillsItsBlockWithoutPadding) {
  const PoolGeometry& g = geometry_for_version(6);
  // 20 header bytes plus 4076 payload bytes is exactly 4096, the largest record a block takes.
  const Bytes unit = encode_record(1, filled(4076, 0x5A), g);
  ASSERT_EQ(unit.size(), 4096u);
  EXPECT_EQ(load_u32(unit, rf::kLength), 4096u);
  EXPECT_EQ(unit.back(), 0x5A);
}

TEST(EncodeRecord, RecordLongerThanOneBlockIsRefusedFromVersion2) {
  for (std::uint32_t v = 2; v <= 6; ++v) {
    EXPECT_EQ(error_of([&] { encode_record(1, filled(4077, 1), geometry_for_version(v)); }),
              (ThrownError{ErrorCode::MetadataFull, "metadata record exceeds block size"}))
        << v;
  }
  // Version 1 has no block limit: the same payload gives a 4097-byte record (20 + 4077).
  EXPECT_EQ(encode_record(1, filled(4077, 1), geometry_for_version(1)).size(), 4097u);
}

TEST(EncodeRecord, V1RecordIsExactlyItsLength) {
  const PoolGeometry& g = geometry_for_version(1);
  const Bytes unit = encode_record(7, Bytes{1, 2, 3}, g);
  ASSERT_EQ(unit.size(), 23u);
  EXPECT_TRUE(ascii_equals(unit, rf::kMagic, "PJR1"));
  EXPECT_EQ(load_u32(unit, rf::kLength), 23u);
  EXPECT_EQ(load_u32(unit, rf::kChecksum), record_checksum(unit));
  EXPECT_EQ(record_unit_size(23, g), 23u);
  EXPECT_EQ(end_marker_size(g), 20u);
}

// Payloads near 4 GiB cannot be built in a test; the limit is the length
// computation every encoding goes through.
TEST(FramedRecordLength, PayloadBeyondTheLengthFieldIsTooLarge) {
  // The largest accepted payload yields the largest value the length field holds.
  EXPECT_EQ(framed_record_length(0xFFFFFFEB, geometry_for_version(1)), 0xFFFFFFFFu);
  for (std::uint32_t v = 1; v <= 6; ++v) {
    try {
      framed_record_length(0xFFFFFFEC, geometry_for_version(v));
      ADD_FAILURE() << "no exception for version " << v;
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "journal record too large");
    }
  }
}

TEST(RecordChecksum, IgnoresTheStoredChecksum) {
  Bytes unit = encode_record(3, Bytes{9}, geometry_for_version(2));
  const std::uint32_t sum = record_checksum(unit);
  // Overwriting the stored checksum with any other value must leave the recomputed sum unchanged.
  store_u32(unit, rf::kChecksum, 0xDEADBEEF);
  EXPECT_EQ(record_checksum(unit), sum);
}

}  // namespace
}  // namespace teskar
