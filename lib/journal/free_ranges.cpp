#include "lib/core/error.h"
#include "lib/journal/allocation.h"

namespace teskar {
namespace {

void insert_range(FreeRanges& ranges, std::uint64_t start, std::uint64_t length) {
  ranges.by_start.emplace(start, length);
  ranges.by_size.emplace(length, start);
}

// Removes the range at `it` from both indexes; returns the by-start successor.
std::map<std::uint64_t, std::uint64_t>::iterator erase_range(FreeRanges& ranges,
                                                              std::map<std::uint64_t, std::uint64_t>::iterator it) {
  ranges.by_size.erase({it->second, it->first});
  return ranges.by_start.erase(it);
}

[[noreturn]] void throw_overlap() { throw Error(ErrorCode::Corrupted, "overlapping free ranges"); }

}  // namespace

void add_free_range(FreeRanges& ranges, std::uint64_t start, std::uint64_t length) {
  if (length == 0) return;
  auto next = ranges.by_start.lower_bound(start);
  // Written as differences so that a range near the top of the 64-bit space
  // cannot wrap around.
  if (next != ranges.by_start.end() && next->first - start < length) throw_overlap();
  std::uint64_t merged_start = start;
  std::uint64_t merged_length = length;
  if (next != ranges.by_start.begin()) {
    const auto previous = std::prev(next);
    const std::uint64_t gap = start - previous->first;  // > 0: previous starts before start
    if (previous->second > gap) throw_overlap();
    if (previous->second == gap) {
      merged_start = previous->first;
      merged_length += previous->second;
      next = erase_range(ranges, previous);
    }
  }
  if (next != ranges.by_start.end() && next->first - start == length) {
    merged_length += next->second;
    erase_range(ranges, next);
  }
  insert_range(ranges, merged_start, merged_length);
  ranges.total += length;
}

bool take_free_range(FreeRanges& ranges, std::uint64_t start, std::uint64_t length) {
  if (length == 0) return true;
  auto holder = ranges.by_start.upper_bound(start);
  if (holder == ranges.by_start.begin()) return false;
  --holder;
  const std::uint64_t range_start = holder->first;
  const std::uint64_t range_length = holder->second;
  const std::uint64_t before = start - range_start;
  if (before > range_length || length > range_length - before) return false;
  erase_range(ranges, holder);
  // The remainders cannot touch any other free range: the one taken did not.
  if (before != 0) insert_range(ranges, range_start, before);
  const std::uint64_t after = range_length - before - length;
  if (after != 0) insert_range(ranges, start + length, after);
  ranges.total -= length;
  return true;
}

}  // namespace teskar
