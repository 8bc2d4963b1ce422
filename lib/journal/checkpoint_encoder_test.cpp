/*
 * Checks that encode_checkpoint produces exactly the bytes build_payload builds from a
 * PayloadSpec, for fresh pools and filled pools of versions 4 to 6. Pools are made with
 * make_test_pool and filled by fill_pool from the same spec, so the encoder and build_payload are
 * compared field by field. One test writes a payload to a slot, reads it back, loads it and
 * encodes it again. The rest check that an overlong path raises InvalidName, and that a payload
 * past kPayloadMax raises MetadataFull with the exact message.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "lib/core/error.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/testing/payload_builder.h"
#include "lib/journal/testing/pool_compare.h"
#include "lib/journal/testing/test_pool.h"

namespace teskar {
namespace {

using testing::build_payload;
using testing::make_test_pool;
using testing::PayloadFile;
using testing::PayloadSpec;

// Fresh pools report every member's tail at D, so D is where member data starts in these pools;
// offsets below are D plus whole blocks of B bytes.
constexpr std::uint64_t D = 0x10000000;
constexpr std::uint64_t B = 4096;
// Must equal kCheckpointPayloadMax, the largest payload a slot can hold.
constexpr std::uint64_t kPayloadMax = 0x5FFE000;
constexpr std::uint64_t kFormatTime = 133500000000000000;

TEST(EncodeCheckpoint, FreshPoolGivesTheMinimumPayload) {
  struct Case {
    std::uint32_t version;
    std::size_t members;
    std::size_t length;
  };
  // Lengths are prefix 5 + 8 per member + root 44 (v6 only) + file count 4 + root count 4 (v6
  // only): v4 with 2 members is 5+16+4 = 25, v5 with 3 is 33, v6 with 2 is 5+16+44+4+4 = 73, v6
  // with 16 is 185.
  for (const Case c : {Case{4, 2, 25}, Case{5, 3, 33}, Case{6, 2, 73}, Case{6, 16, 185}}) {
    SCOPED_TRACE(c.version);
    auto pool = make_test_pool(c.version, c.members);
    pool->root.creation_time = pool->root.last_access_time = kFormatTime;
    pool->root.last_write_time = pool->root.change_time = kFormatTime;
    PayloadSpec expected;
    expected.version = c.version;
    expected.digit = static_cast<char>('0' + c.version);
    expected.member_count = static_cast<std::uint8_t>(c.members);
    expected.tails.assign(c.members, D);
    expected.root_times = {kFormatTime, kFormatTime, kFormatTime, kFormatTime};
    const Bytes payload = encode_checkpoint(*pool);
    EXPECT_EQ(payload.size(), c.length);
    EXPECT_EQ(payload, build_payload(expected));
  }
}

// Every extent lies below its member's tail; the é-t-é file's member 2 extent ends exactly at that
// tail. Each group that holds an extent has a root: member 0 group 1 (block 600 of 512-block
// groups), member 1 group 0, member 2 group 1. Member 2 group 0 has a root but no data.
PayloadSpec v6_tree() {
  PayloadSpec s;
  s.tails = {D + 1024 * B, D + 8 * B, D + 600 * B};
  s.member_count = 3;
  s.root_attributes = 0x13;
  s.root_times = {11, 12, 13, 14};
  s.next_file_id = 40;
  s.files = {
      {"docs", 2, 1, 0x10, {1, 2, 3, 4}, 0, {}},
      {"docs/a b.txt", 7, 0, 0x80, {5, 6, 7, 8}, 5000, {{0, D + 600 * B, 8192, 0}}},
      {"docs/sub", 3, 1, 0x12, {9, 9, 9, 9}, 0, {}},
      {"docs/sub/\xC3\xA9t\xC3\xA9", 39, 0, 0x27, {1, 0, 0, 0}, 3 * B,
       {{0, D + 2 * B, 4096, 1}, {8192, D + 599 * B, 4096, 2}}},
      {"z", 8, 0, 0x01, {1, 1, 1, 1}, 0, {}},
  };
  s.roots = {{0, 1, 1, 0xAAAA}, {1, 0, 0, 0xBBBB}, {2, 0, 0, 1}, {2, 1, 1, 2}};
  return s;
}

// Extent i of "many" starts at logical 2i·B and physical D+(100+2i)·B, so holes alternate with
// data. The last extent ends at D+299·B, under member 0's tail. The 6000-byte extent of "tail."
// rounds up to two blocks and ends exactly at member 1's tail.
PayloadSpec legacy_table(std::uint32_t version) {
  PayloadSpec s;
  s.version = version;
  s.digit = static_cast<char>('0' + version);
  s.tails = {D + 300 * B, D + 2 * B};
  PayloadFile many{"many", 0, 0, 0, {}, 200 * B, {}};
  for (std::uint64_t i = 0; i < 100; ++i) many.extents.push_back({2 * i * B, D + (100 + 2 * i) * B, 4096, 0});
  s.files = {
      {"empty", 0, 0, 0, {}, 0, {}},
      {"hole.bin", 0, 0, 0, {}, 1 << 20, {{B * 7, D + 4 * B, 4096, 0}}},
      many,
      {"tail.", 0, 0, 0, {}, 6000, {{0, D, 6000, 1}}},
  };
  return s;
}

// The pool's state encodes to the independently built bytes, survives a
// slot write and read, loads back equal, and re-encodes to the same bytes.
TEST(EncodeCheckpoint, RoundTripThroughASlot) {
  for (const PayloadSpec& shape : {legacy_table(4), legacy_table(5), v6_tree()}) {
    SCOPED_TRACE(shape.version);
    auto original = make_test_pool(shape.version, shape.member_count);
    testing::fill_pool(*original, shape);
    const Bytes payload = encode_checkpoint(*original);
    ASSERT_EQ(payload, build_payload(shape));

    // Slot 0 is the slot of odd generations and takes epoch 0, so the 3 and the 0 given here pass
    // the header-field checks.
    const Checkpoint written{3, 8192, 0, payload};
    write_checkpoint_slot(*original->members[1], 0, written, *original->geometry);
    const std::optional<Checkpoint> read = read_checkpoint_slot(*original->members[1], 0, *original->geometry);
    ASSERT_EQ(read, written);

    // Loading into a fresh pool, not the original, shows that every compared field comes from the
    // payload.
    auto loaded = make_test_pool(shape.version, shape.member_count);
    load_checkpoint(*loaded, read->payload);
    testing::expect_same_checkpointed_state(*loaded, *original);
    EXPECT_EQ(encode_checkpoint(*loaded), payload);
  }
}

// 1025 bytes is one more than the longest path that encodes further down. The path-field check
// fails first, so the code is InvalidName, not MetadataFull.
TEST(EncodeCheckpoint, RefusesAPathLongerThanAPathField) {
  auto pool = make_test_pool(6);
  const std::string path(1025, 'p');
  pool->files[path].path = path;
  try {
    encode_checkpoint(*pool);
    ADD_FAILURE() << "encoded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "file path too long");
    EXPECT_EQ(e.code(), ErrorCode::InvalidName);
  }
}

void expect_metadata_full(const Pool& pool, const char* message) {
  try {
    encode_checkpoint(pool);
    ADD_FAILURE() << "encoded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), message);
    EXPECT_EQ(e.code(), ErrorCode::MetadataFull);
  }
}

// The zero-padded index makes paths sort in index order, so the file added last is the table's
// last entry. path_length must be at least 8.
void add_file(Pool& pool, std::size_t index, std::size_t path_length) {
  char number[16];
  std::snprintf(number, sizeof number, "%08zu", index);
  std::string path = number + std::string(path_length - 8, 'x');
  pool.files[path].path = path;
}

// A v6 table whose payload fills the slot exactly encodes; one byte more in
// the file table, or one more checksum root, does not.
TEST(EncodeCheckpoint, PayloadMayFillTheSlotExactly) {
  auto pool = make_test_pool(6);
  constexpr std::size_t kFiles = 92940;  // 1024-byte paths: a v6 record of 1083 bytes each
  for (std::size_t i = 0; i < kFiles; ++i) add_file(*pool, i, 1024);
  // The 59 bytes of a v6 record besides its path bytes: path length, file_id, kind, attributes,
  // four times, size and extent count.
  const std::size_t record_overhead = 2 + 8 + 1 + 4 + 32 + 8 + 4;
  const std::size_t room = kPayloadMax - encode_checkpoint(*pool).size();
  // The leftover room must fit one more record whose path is 8 to 1024 bytes, so that record can
  // close the gap exactly.
  ASSERT_GE(room, record_overhead + 8);
  ASSERT_LE(room, record_overhead + 1024);
  add_file(*pool, kFiles, room - record_overhead);
  EXPECT_EQ(encode_checkpoint(*pool).size(), kPayloadMax);

  // One root adds 18 bytes while the file table still fits, so the failure comes from the check
  // after the roots.
  pool->space[0].checksum_roots[0] = {0, 1};
  expect_metadata_full(*pool, "v6 checkpoint checksum map is full");
  pool->space[0].checksum_roots.clear();

  // The root count (4 bytes) follows the file table: 5 more path bytes take
  // the table itself one byte past the slot.
  pool->files.erase(std::prev(pool->files.end()));
  // The message comes from the file-table check, which uses the same text for every version.
  add_file(*pool, kFiles, room - record_overhead + 5);
  expect_metadata_full(*pool, "v4 checkpoint metadata area is full");
}

}  // namespace
}  // namespace teskar
