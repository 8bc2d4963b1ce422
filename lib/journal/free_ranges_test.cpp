/*
 * Tests add_free_range and take_free_range against tables of cases expressed in 4096-byte blocks.
 * ranges_of builds its input with add_free_range itself, and listing_of reads by_start back as
 * blocks. After every case, expect_consistent rebuilds by_size and total from by_start and checks
 * that no two ranges overlap or touch.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/journal/allocation.h"

namespace teskar {
namespace {

constexpr std::uint64_t B = 4096;

// (start block, length in blocks)
using Listing = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

FreeRanges ranges_of(const Listing& listing) {
  FreeRanges ranges;
  // Because the input goes through add_free_range, touching entries are merged: {{10,5},{15,5}}
  // becomes {{10,10}}.
  for (const auto& [start, length] : listing) add_free_range(ranges, start * B, length * B);
  return ranges;
}

Listing listing_of(const FreeRanges& ranges) {
  Listing listing;
  for (const auto& [start, length] : ranges.by_start) listing.emplace_back(start / B, length / B);
  return listing;
}

// Both indexes hold the same ranges, none touch, and total is their sum.
void expect_consistent(const FreeRanges& ranges) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> by_size;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> previous_end;
  for (const auto& [start, length] : ranges.by_start) {
    by_size.emplace(length, start);
    total += length;
    if (previous_end) {
      // The comparison is strict because an end equal to the next start means two touching ranges
      // that should have been merged.
      EXPECT_LT(*previous_end, start);
    }
    previous_end = start + length;
  }
  EXPECT_EQ(ranges.by_size, by_size);
  EXPECT_EQ(ranges.total, total);
}

TEST(AddFreeRange, Cases) {
  struct Case {
    const char* name;
    Listing before;
    std::pair<std::uint64_t, std::uint64_t> added;
    Listing after;  // empty with overlaps = true: unchanged
    bool overlaps = false;
  };
  // The blocks [10,15) and [20,25) leave a gap of [15,20). Adding {15,5} fills that gap exactly
  // and yields {10,15}; {16,5} runs one block into [20,25).
  const Listing two = {{10, 5}, {20, 5}};
  const Case cases[] = {
      {"touches both sides", two, {15, 5}, {{10, 15}}},
      {"touches left", two, {15, 2}, {{10, 7}, {20, 5}}},
      {"touches right", two, {17, 3}, {{10, 5}, {17, 8}}},
      {"apart", two, {30, 1}, {{10, 5}, {20, 5}, {30, 1}}},
      {"first of all", {}, {4, 2}, {{4, 2}}},
      {"zero length", two, {12, 0}, two},
      {"one block into the right", two, {16, 5}, {}, true},
      {"one block into the left", two, {14, 2}, {}, true},
      {"inside", two, {11, 1}, {}, true},
      {"same start", two, {20, 1}, {}, true},
      {"covers one", two, {9, 7}, {}, true},
  };
  for (const Case& c : cases) {
    FreeRanges ranges = ranges_of(c.before);
    const std::uint64_t total_before = ranges.total;
    if (c.overlaps) {
      try {
        add_free_range(ranges, c.added.first * B, c.added.second * B);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::Corrupted) << c.name;
        EXPECT_STREQ(e.what(), "overlapping free ranges") << c.name;
      }
      // A refused add must leave the ranges and the total unchanged.
      EXPECT_EQ(listing_of(ranges), c.before) << c.name;
      EXPECT_EQ(ranges.total, total_before) << c.name;
    } else {
      add_free_range(ranges, c.added.first * B, c.added.second * B);
      EXPECT_EQ(listing_of(ranges), c.after) << c.name;
      EXPECT_EQ(ranges.total, total_before + c.added.second * B) << c.name;
    }
    expect_consistent(ranges);
  }
}

TEST(TakeFreeRange, Cases) {
  struct Case {
    const char* name;
    std::pair<std::uint64_t, std::uint64_t> taken;
    bool taken_ok;
    Listing after;
  };
  // The one-block gap at 15 makes "straddles two" ([14,17)) and "in the gap" refusals. "past the
  // end of one" ([18,21)) runs past 20, the end of the second range.
  const Listing before = {{10, 5}, {15 + 1, 4}};  // [10,15) and [16,20)
  const Case cases[] = {
      {"middle leaves both sides", {11, 2}, true, {{10, 1}, {13, 2}, {16, 4}}},
      {"front", {10, 2}, true, {{12, 3}, {16, 4}}},
      {"back", {13, 2}, true, {{10, 3}, {16, 4}}},
      {"whole", {16, 4}, true, {{10, 5}}},
      {"zero length anywhere", {0, 0}, true, before},
      {"straddles two", {14, 3}, false, before},
      {"before all", {2, 1}, false, before},
      {"in the gap", {15, 1}, false, before},
      {"past the end of one", {18, 3}, false, before},
  };
  for (const Case& c : cases) {
    FreeRanges ranges = ranges_of(before);
    const std::uint64_t total_before = ranges.total;
    EXPECT_EQ(take_free_range(ranges, c.taken.first * B, c.taken.second * B), c.taken_ok) << c.name;
    EXPECT_EQ(listing_of(ranges), c.after) << c.name;
    // The total drops only when the take succeeds.
    EXPECT_EQ(ranges.total, total_before - (c.taken_ok ? c.taken.second * B : 0)) << c.name;
    expect_consistent(ranges);
  }
}

TEST(TakeFreeRange, GivesBackWhatAddTook) {
  FreeRanges ranges = ranges_of({{10, 10}});
  // Taking [12,15) splits the range into [10,12) and [15,20), and adding it back merges all three
  // into one range.
  ASSERT_TRUE(take_free_range(ranges, 12 * B, 3 * B));
  add_free_range(ranges, 12 * B, 3 * B);
  EXPECT_EQ(listing_of(ranges), (Listing{{10, 10}}));
  expect_consistent(ranges);
}

}  // namespace
}  // namespace teskar
