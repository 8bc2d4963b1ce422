#pragma once
// Free space below a member's data tail (versions 4 to 6).

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace teskar {

// Invariants: `by_start` and `by_size` hold exactly the same ranges; no two
// ranges overlap or touch (touching ranges are merged); every range starts at
// a multiple of the block size and has a non-zero length that is a multiple
// of it; `total` is the sum of the lengths.
struct FreeRanges {
  std::map<std::uint64_t, std::uint64_t> by_start;            // start -> length
  std::set<std::pair<std::uint64_t, std::uint64_t>> by_size;  // (length, start)
  std::uint64_t total = 0;
};

// A physical byte range [start, end) on one member.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Sorted by start, merged where ranges overlap or touch.
using UsedRanges = std::vector<ByteRange>;

}  // namespace teskar
