/*
 * Tests for data-space bookkeeping: when released blocks become reusable in v5 and v6, how
 * checkpoint used ranges are rounded and merged, and how a free-space rebuild succeeds or fails.
 * Each test builds an in-memory pool, sets data tails and extents directly, and compares free or
 * used ranges against expected lists. Offsets in those lists are in blocks from the data start, so
 * cases read as small numbers.
 */
#include "lib/journal/allocation.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/files/testing/pool_builder.h"

namespace teskar {
namespace {

using testing::add_extent;
using testing::add_file;
using testing::make_pool;

// Every listing divides byte offsets and lengths by B, so a case like {7, 11} means blocks [7,18).
constexpr std::uint64_t B = kBlockSize;

// (start, length) in blocks counted from the data start.
using Listing = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Follows by_start order, so the listing comes out sorted by start and two lists compare equal
// only if they hold the same ranges.
Listing free_listing(const Pool& pool, std::size_t k) {
  Listing listing;
  for (const auto& [start, length] : pool.space[k].free.by_start) {
    listing.emplace_back((start - pool.geometry->data_start) / B, length / B);
  }
  return listing;
}

Listing used_listing(const Pool& pool, std::size_t k) {
  Listing listing;
  for (const ByteRange& range : pool.space[k].checkpoint_used) {
    listing.emplace_back((range.start - pool.geometry->data_start) / B, (range.end - range.start) / B);
  }
  return listing;
}

// An extent of `length` bytes at data block `block` of `member`.
Extent extent_at(const Pool& pool, std::uint64_t logical, std::uint64_t block, std::uint32_t length,
                 std::uint8_t member = 0) {
  // Fields follow Extent's order: logical offset, physical offset, length, member.
  return {logical, testing::data_block(pool, block), length, member};
}

void set_tail(Pool& pool, std::size_t k, std::uint64_t block) { pool.space[k].data_tail = testing::data_block(pool, block); }

// Each case releases (start, length) blocks. For example {3, 4} covers [3,7); minus the used
// ranges [2,4) and [6,8), only [4,6) becomes free.
TEST(ReleaseRange, V6KeepsCheckpointBlocksReserved) {
  struct Case {
    std::pair<std::uint64_t, std::uint64_t> released;
    Listing freed;
  };
  // Checkpoint used ranges: blocks [2,4) and [6,8).
  const Case cases[] = {
      {{0, 10}, {{0, 2}, {4, 2}, {8, 2}}},
      {{3, 4}, {{4, 2}}},
      {{2, 2}, {}},
      {{8, 3}, {{8, 3}}},
      {{0, 2}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    // A fresh pool per case keeps earlier releases from overlapping, which would make
    // add_free_range throw.
    auto pool = make_pool(6);
    set_tail(*pool, 0, 20);
    pool->space[0].checkpoint_used = {{testing::data_block(*pool, 2), testing::data_block(*pool, 4)},
                                      {testing::data_block(*pool, 6), testing::data_block(*pool, 8)}};
    release_range(*pool, 0, testing::data_block(*pool, c.released.first), c.released.second * B);
    EXPECT_EQ(free_listing(*pool, 0), c.freed) << c.released.first << "+" << c.released.second;
  }
}

TEST(ReleaseRange, CheckpointBlocksWaitInV6AndAreReusedAtOnceInV5) {
  for (std::uint32_t version : {5u, 6u}) {
    auto pool = make_pool(version);
    testing::set_tail_room(*pool, 0, 0);  // no never-used room anywhere
    testing::set_tail_room(*pool, 1, 0);
    // The number of data blocks in one member; member 1 has the same size, so one extent can fill
    // all of it.
    const std::uint64_t blocks = (testing::member_data_end(*pool, 0) - pool->geometry->data_start) / B;
    const std::uint64_t old_block = 3;
    FileEntry& file = add_file(*pool, "f");
    add_extent(file, extent_at(*pool, 0, old_block, B));
    FileEntry& rest = add_file(*pool, "rest");  // every other block of the pool
    add_extent(rest, extent_at(*pool, 0, 0, old_block * B));
    add_extent(rest, extent_at(*pool, old_block * B, old_block + 1, (blocks - old_block - 1) * B));
    // Fills all of member 1, so the only possible room anywhere is block 3 of member 0.
    add_extent(rest, extent_at(*pool, blocks * B, 0, blocks * B, 1));
    rebuild_free_space(*pool);
    snapshot_used_ranges(*pool);  // a checkpoint while the file sits there

    // The file's only extent is overwritten: its block is released.
    file.extents.clear();
    release_range(*pool, 0, testing::data_block(*pool, old_block), B);
    // In v6, block 3 is still in the checkpoint's used ranges, so it is not freed, and with zero
    // tail room allocation has nowhere to go.
    if (version == 6) {
      EXPECT_EQ(pool->space[0].free.total, 0u);
      try {
        allocate_extents(*pool, file, 0, B);
        ADD_FAILURE() << "v6 reused a block the checkpoint still names";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::NoDataSpace);
      }
      // The snapshot must come first: the file's extents are already cleared, so it no longer
      // names block 3, and the rebuild then frees it.
      snapshot_used_ranges(*pool);  // the next checkpoint
      rebuild_free_space(*pool);
    }
    EXPECT_EQ(free_listing(*pool, 0), (Listing{{old_block, 1}})) << version;
    const std::vector<Extent> placed = allocate_extents(*pool, file, 0, B);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0], extent_at(*pool, 0, old_block, B)) << version;
  }
}

TEST(SnapshotUsedRanges, SortsRoundsAndMerges) {
  auto pool = make_pool(6);
  FileEntry& a = add_file(*pool, "a");
  FileEntry& b = add_file(*pool, "b");
  add_extent(a, extent_at(*pool, 0, 10, 2 * B));
  // B+1 bytes round up to two blocks, [12,14). They start where [10,12) ends, so the two ranges
  // merge into {10, 4}.
  add_extent(a, extent_at(*pool, 2 * B, 12, B + 1));   // occupies [12,14): touches [10,12)
  // 100 bytes still occupy one whole block.
  add_extent(b, extent_at(*pool, 0, 0, 100));          // occupies [0,1)
  add_extent(b, extent_at(*pool, 4 * B, 20, B, 1));    // other member
  add_extent(b, extent_at(*pool, 8 * B, 15, B));       // one block gap after 14
  snapshot_used_ranges(*pool);
  EXPECT_EQ(used_listing(*pool, 0), (Listing{{0, 1}, {10, 4}, {15, 1}}));
  EXPECT_EQ(used_listing(*pool, 1), (Listing{{20, 1}}));
}

// Occupied blocks [2,5), [5,7) and [18,20) below a tail at 20 leave [0,2) and [7,18) free, 2 + 11
// = 13 blocks. Touching extents leave a zero-length gap, and add_free_range ignores it.
TEST(RebuildFreeSpace, FreesEveryUnusedBlockBelowTheTail) {
  auto pool = make_pool(4);
  set_tail(*pool, 0, 20);
  // Member 1's tail sits at the data start, so its rebuilt free list is empty and the stale range
  // is dropped.
  set_tail(*pool, 1, 0);
  pool->space[0].free = {};
  add_free_range(pool->space[1].free, testing::data_block(*pool, 50), B);  // stale: must go
  FileEntry& f = add_file(*pool, "f");
  add_extent(f, extent_at(*pool, 0, 2, 3 * B));
  add_extent(f, extent_at(*pool, 3 * B, 5, B + 7));  // occupies [5,7)
  add_extent(f, extent_at(*pool, 8 * B, 18, 2 * B)); // ends at the tail
  rebuild_free_space(*pool);
  EXPECT_EQ(free_listing(*pool, 0), (Listing{{0, 2}, {7, 11}}));
  EXPECT_EQ(free_listing(*pool, 1), Listing{});
  EXPECT_EQ(pool->space[0].free.total, 13 * B);
}

TEST(RebuildFreeSpace, RefusesOverlapsAndStrayExtentsWithoutChangingAnything) {
  // The expected data start, which the ASSERT below checks.
  constexpr std::uint64_t D = 0x10000000;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> extents;  // (physical offset, bytes) on member 1
  };
  const Case cases[] = {
      {"same block twice", {{D + 4 * B, B}, {D + 4 * B, B}}},
      {"rounded length reaches the next", {{D + 4 * B, B + 1}, {D + 5 * B, B}}},
      {"past the tail", {{D + 9 * B, 2 * B}}},
      {"below the data start", {{D - B, B}}},
  };
  for (const Case& c : cases) {
    auto pool = make_pool(6);
    ASSERT_EQ(pool->geometry->data_start, D);
    set_tail(*pool, 0, 5);
    set_tail(*pool, 1, 10);
    // Member 0 has no extents and would rebuild to [0,5). Its preset [1,2) surviving shows that
    // the failure on member 1 stopped the change for every member.
    add_free_range(pool->space[0].free, testing::data_block(*pool, 1), B);
    const Listing member0_before = free_listing(*pool, 0);
    FileEntry& f = add_file(*pool, "f");
    std::uint64_t logical = 0;
    for (const auto& [physical, bytes] : c.extents) {
      add_extent(f, Extent{logical, physical, bytes, 1});
      // Logical offsets are spaced apart because extents are keyed by logical offset, so the
      // duplicate-block case keeps both extents.
      logical += 4 * B;
    }
    try {
      rebuild_free_space(*pool);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::Corrupted) << c.name;
      EXPECT_STREQ(e.what(), "v4 checkpoint has overlapping data blocks") << c.name;
    }
    EXPECT_EQ(free_listing(*pool, 0), member0_before) << c.name;
  }
}

}  // namespace
}  // namespace teskar
