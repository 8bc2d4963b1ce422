/*
 * Tests allocate_extents on two-member pools from make_pool. Each Case gives tail room and free
 * ranges in blocks, an optional last file extent that may produce an append hint, and the expected
 * extents or failure. describe turns a result into blocks, marks extents at a member's tail and
 * checks they cover the span in order. space_state before and after shows the call changes neither
 * tails nor free ranges. Other tests cover free ranges that are not whole blocks and the
 * per-version limit of 64 extents at v6 and 180 at v4 and v5.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/files/testing/pool_builder.h"
#include "lib/journal/allocation.h"

namespace teskar {
namespace {

using testing::data_block;
using testing::make_pool;

constexpr std::uint64_t B = kBlockSize;
// describe uses this for an extent that starts exactly at its member's data tail, since no data
// block index reaches it.
constexpr std::uint64_t kTail = ~std::uint64_t{0};  // "at the member's data tail"

struct FreeAt {
  std::uint8_t member;
  std::uint64_t block;
  std::uint64_t blocks;
};

// One extent of the result: on `member` at data block `block` (or at the
// member's tail) for `blocks` blocks.
struct Placed {
  std::uint8_t member;
  std::uint64_t block;
  std::uint64_t blocks;
  bool operator==(const Placed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Placed& p) {
  out << "{m" << int(p.member) << " @";
  if (p.block == kTail) {
    out << "tail";
  } else {
    out << p.block;
  }
  return out << " x" << p.blocks << "}";
}

// The file's last extent, two blocks long at logical offset 0, on `member`,
// ending `gap` blocks below that member's data tail.
struct LastExtent {
  std::uint8_t member;
  std::uint64_t gap = 0;
  bool followed = false;  // another extent lies after it in the file
};

struct Case {
  const char* name;
  std::vector<FreeAt> free;
  std::array<std::uint64_t, 2> tail_room;  // blocks of never-used room per member
  std::uint64_t span_start;                // blocks
  std::uint64_t span;                      // blocks
  std::vector<Placed> placed;              // empty: fails with `failure`
  std::optional<LastExtent> last = std::nullopt;
  std::string failure = "";
};

std::unique_ptr<Pool> pool_for(const Case& c) {
  auto pool = make_pool(6);
  for (std::size_t k = 0; k < 2; ++k) testing::set_tail_room(*pool, k, c.tail_room[k]);
  // Block numbers become byte offsets with data_block, and block counts become bytes.
  for (const FreeAt& f : c.free) add_free_range(pool->space[f.member].free, data_block(*pool, f.block), f.blocks * B);
  return pool;
}

FileEntry file_for(const Pool& pool, const Case& c) {
  FileEntry file;
  if (!c.last) return file;
  // Two blocks ending gap blocks below the tail, at logical 0..2 blocks, so a span starting at
  // block 2 follows it.
  const std::uint64_t end = pool.space[c.last->member].data_tail - c.last->gap * B;
  testing::add_extent(file, {0, end - 2 * B, static_cast<std::uint32_t>(2 * B), c.last->member});
  // This extent at logical block 20 becomes the file's last, so the hint is judged on it and
  // fails: it ends at block 21 and is not at a tail.
  if (c.last->followed) testing::add_extent(file, {20 * B, data_block(pool, 0), static_cast<std::uint32_t>(B), 0});
  return file;
}

// The result in blocks; also checks that it covers the span in order.
std::vector<Placed> describe(const Pool& pool, const std::vector<Extent>& extents, std::uint64_t span_start) {
  std::vector<Placed> placed;
  std::uint64_t logical = span_start;
  for (const Extent& e : extents) {
    EXPECT_EQ(e.logical_offset, logical);
    logical += e.length;
    // Works because a proposal never moves data_tail.
    const bool at_tail = e.physical_offset == pool.space[e.member].data_tail;
    const std::uint64_t block = at_tail ? kTail : (e.physical_offset - pool.geometry->data_start) / B;
    placed.push_back({e.member, block, e.length / B});
  }
  return placed;
}

// Tails and free ranges, to show that a proposal changes none of them.
std::vector<std::uint64_t> space_state(const Pool& pool) {
  std::vector<std::uint64_t> state;
  for (const MemberSpace& space : pool.space) {
    state.push_back(space.data_tail);
    state.push_back(space.free.total);
    for (const auto& [start, length] : space.free.by_start) state.insert(state.end(), {start, length});
  }
  return state;
}

// In "largest first, then the rest" (span 8), no range or tail holds 8, so the 6-block range is
// largest. For the remaining 2, member 1's tail and its range tie at 1 and the tail wins. The last
// block then best-fits the range at 30. In "used once even with room left", after ranges 10 and 30
// are taken the range at 10 still has room but cannot be reused, so the call fails.
TEST(AllocateExtents, PlacementRules) {
  const Case cases[] = {
      // Append hint.
      {"hint beats a fitting free range", {{0, 10, 5}}, {0, 100}, 2, 4, {{1, kTail, 4}}, LastExtent{1}},
      {"no hint when the span does not follow the file", {{0, 10, 5}}, {0, 100}, 3, 4, {{0, 10, 4}}, LastExtent{1}},
      {"no hint when the file ends below the tail", {{0, 10, 5}}, {0, 100}, 2, 4, {{0, 10, 4}}, LastExtent{1, 1}},
      {"no hint from an extent that is not the last", {{0, 10, 5}}, {0, 100}, 2, 4, {{0, 10, 4}},
       LastExtent{1, 0, true}},
      {"no hint when the tail is full", {{0, 10, 5}}, {0, 0}, 2, 4, {{0, 10, 4}}, LastExtent{1}},
      {"short hinted tail, rest by best fit", {{0, 10, 5}}, {0, 2}, 2, 4, {{1, kTail, 2}, {0, 10, 2}}, LastExtent{1}},
      // Best fit.
      {"smallest range that fits", {{0, 10, 3}, {0, 20, 5}, {0, 30, 8}, {1, 10, 5}}, {0, 0}, 0, 4, {{0, 20, 4}}},
      {"equal length on a later member loses", {{0, 10, 3}, {0, 20, 5}, {0, 30, 8}, {1, 10, 5}}, {0, 0}, 0, 5,
       {{0, 20, 5}}},
      {"strictly smaller on a later member wins", {{0, 30, 8}, {1, 10, 5}}, {0, 0}, 0, 4, {{1, 10, 4}}},
      {"equal lengths: lowest start", {{0, 40, 5}, {0, 20, 5}}, {0, 0}, 0, 5, {{0, 20, 5}}},
      {"a fitting range beats any tail", {{1, 10, 6}}, {50, 50}, 0, 6, {{1, 10, 6}}},
      // Roomiest tail.
      {"roomiest tail takes the whole span", {{0, 10, 5}}, {12, 20}, 0, 10, {{1, kTail, 10}}},
      {"roomiest tail, tie to the lower member", {{0, 10, 5}}, {20, 20}, 0, 10, {{0, kTail, 10}}},
      // Largest piece.
      {"largest first, then the rest", {{0, 10, 6}, {1, 30, 1}}, {0, 1}, 0, 8,
       {{0, 10, 6}, {1, kTail, 1}, {1, 30, 1}}},
      {"largest: tie to the lower member", {{0, 10, 4}}, {0, 4}, 0, 6, {{0, 10, 4}, {1, kTail, 2}}},
      {"largest: tie within a member to its tail", {{0, 10, 4}}, {4, 0}, 0, 6, {{0, kTail, 4}, {0, 10, 2}}},
      {"a range is used once per call", {{0, 10, 6}, {0, 30, 2}}, {0, 1}, 0, 9,
       {{0, 10, 6}, {0, 30, 2}, {1, kTail, 1}}},
      {"a range is used once even with room left", {{0, 10, 6}, {0, 30, 2}}, {0, 0}, 0, 9, {}, std::nullopt,
       "pool is out of data space"},
      // Nothing left.
      {"every member full", {}, {0, 0}, 0, 1, {}, std::nullopt, "pool is out of data space"},
      {"not enough for the span", {{0, 10, 2}}, {1, 1}, 0, 5, {}, std::nullopt, "pool is out of data space"},
  };
  for (const Case& c : cases) {
    auto pool = pool_for(c);
    const FileEntry file = file_for(*pool, c);
    const auto before = space_state(*pool);
    // A case expecting extents that throws instead fails on the empty failure message; one
    // expecting a failure that succeeds fails on the empty placement.
    try {
      const auto extents = allocate_extents(*pool, file, c.span_start * B, c.span * B);
      EXPECT_EQ(describe(*pool, extents, c.span_start * B), c.placed) << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.failure) << c.name;
      EXPECT_EQ(e.code(), ErrorCode::NoDataSpace) << c.name;
    }
    // Checked whether the call succeeded or threw.
    EXPECT_EQ(space_state(*pool), before) << c.name;
  }
}

TEST(AllocateExtents, PieceOfLessThanWholeBlocksIsCorruption) {
  // With no tail room, the only piece is this range: B/2 is under one block, and 1.5 blocks is not
  // a multiple of the block size.
  for (std::uint64_t length : {B / 2, B + B / 2}) {
    auto pool = make_pool(6);
    testing::set_tail_room(*pool, 0, 0);
    testing::set_tail_room(*pool, 1, 0);
    add_free_range(pool->space[1].free, data_block(*pool, 7), length);
    try {
      allocate_extents(*pool, FileEntry{}, 0, 2 * B);
      ADD_FAILURE() << length << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::Corrupted);
      EXPECT_STREQ(e.what(), "unaligned v4 free range");
    }
  }
}

TEST(AllocateExtents, ExtentLimitPerVersion) {
  struct Case {
    std::uint32_t version;
    std::uint64_t blocks;  // span, in one-block free ranges
    bool fits;
  };
  const Case cases[] = {{6, 64, true}, {6, 65, false}, {5, 65, true}, {5, 180, true}, {5, 181, false},
                        {4, 180, true}, {4, 181, false}};
  for (const Case& c : cases) {
    auto pool = make_pool(c.version);
    testing::set_tail_room(*pool, 0, 0);
    testing::set_tail_room(*pool, 1, 0);
    // The ranges have a block between them so that each is a separate one-block range and every
    // block of the span needs its own extent; 65 blocks exceed the v6 limit of 64.
    for (std::uint64_t i = 0; i < c.blocks; ++i) add_free_range(pool->space[0].free, data_block(*pool, 2 * i), B);
    try {
      const auto extents = allocate_extents(*pool, FileEntry{}, 0, c.blocks * B);
      EXPECT_TRUE(c.fits) << c.version << "/" << c.blocks;
      EXPECT_EQ(extents.size(), c.blocks);
    } catch (const Error& e) {
      EXPECT_FALSE(c.fits) << c.version << "/" << c.blocks << ": " << e.what();
      EXPECT_EQ(e.code(), ErrorCode::MetadataFull);
      EXPECT_STREQ(e.what(), "v4 write is too fragmented for one record");
    }
  }
}

}  // namespace
}  // namespace teskar
