#include "lib/journal/allocation.h"

#include <algorithm>
#include <cassert>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// The version from which a release may land in blocks that the last
// checkpoint still names, and must then wait for the next one.
constexpr std::uint32_t kReservingVersion = 6;

// For each member, the occupied range of every extent of every file on it,
// in table order (unsorted).
std::vector<std::vector<ByteRange>> ranges_by_member(const Pool& pool) {
  std::vector<std::vector<ByteRange>> ranges(pool.space.size());
  for (const auto& [path, entry] : pool.files) {
    for (const auto& [logical, extent] : entry.extents) {
      assert(extent.member < ranges.size());  // checked when the extent was loaded or applied
      ranges[extent.member].push_back(occupied_range(extent, pool.geometry->block_size));
    }
  }
  return ranges;
}

void sort_by_start(std::vector<ByteRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
}

UsedRanges merge_sorted(const std::vector<ByteRange>& sorted) {
  UsedRanges merged;
  for (const ByteRange& range : sorted) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// The free ranges of a member whose tail is `tail`: every gap between the
// occupied ranges `sorted` (sorted by start) from the data start up to the tail.
FreeRanges free_space_between(const std::vector<ByteRange>& sorted, std::uint64_t data_start, std::uint64_t tail) {
  FreeRanges free;
  std::uint64_t cursor = data_start;
  for (const ByteRange& range : sorted) {
    if (range.start < cursor || range.end > tail) {
      throw Error(ErrorCode::Corrupted, "v4 checkpoint has overlapping data blocks");
    }
    add_free_range(free, cursor, range.start - cursor);
    cursor = range.end;
  }
  assert(cursor <= tail);  // holds for sorted non-empty input; for none, tail >= data start
  add_free_range(free, cursor, tail - cursor);
  return free;
}

// v6: gives back the parts of [start, end) outside the checkpoint used ranges.
void release_outside(FreeRanges& free, const UsedRanges& used, std::uint64_t start, std::uint64_t end) {
  // Used ranges are merged, so their ends ascend like their starts: the first
  // one that ends after `start` is the first that can overlap.
  auto it = std::upper_bound(used.begin(), used.end(), start,
                             [](std::uint64_t value, const ByteRange& range) { return value < range.end; });
  std::uint64_t cursor = start;
  for (; it != used.end() && it->start < end; ++it) {
    if (it->start > cursor) add_free_range(free, cursor, it->start - cursor);
    cursor = std::max(cursor, it->end);
  }
  if (cursor < end) add_free_range(free, cursor, end - cursor);
}

}  // namespace

ByteRange occupied_range(const Extent& extent, std::uint64_t block_size) {
  return {extent.physical_offset, extent.physical_offset + round_up_to_block(extent.length, block_size)};
}

void release_range(Pool& pool, std::uint8_t member, std::uint64_t start, std::uint64_t length) {
  assert(member < pool.space.size());
  MemberSpace& space = pool.space[member];
  if (pool.applying_ahead) {
    if (length != 0) space.released_ahead.push_back({start, start + length});
    return;
  }
  if (pool.version() < kReservingVersion) {
    add_free_range(space.free, start, length);
  } else {
    release_outside(space.free, space.checkpoint_used, start, start + length);
  }
}

void rebuild_free_space(Pool& pool) {
  auto occupied = ranges_by_member(pool);
  std::vector<FreeRanges> rebuilt;
  rebuilt.reserve(occupied.size());
  for (std::size_t k = 0; k < occupied.size(); ++k) {
    sort_by_start(occupied[k]);
    rebuilt.push_back(free_space_between(occupied[k], pool.geometry->data_start, pool.space[k].data_tail));
  }
  // Only now, with every member checked, does the pool change.
  for (std::size_t k = 0; k < rebuilt.size(); ++k) pool.space[k].free = std::move(rebuilt[k]);
}

void snapshot_used_ranges(Pool& pool) {
  auto occupied = ranges_by_member(pool);
  for (std::size_t k = 0; k < occupied.size(); ++k) {
    sort_by_start(occupied[k]);
    pool.space[k].checkpoint_used = merge_sorted(occupied[k]);
  }
}

}  // namespace teskar
