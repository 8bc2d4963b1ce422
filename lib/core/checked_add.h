#pragma once
// Sums that must not wrap: a pool's capacity is the sum of its members'
// capacities, and a sum past 2^64 bytes would make any later check lie.

#include <cstdint>
#include <limits>

namespace teskar {

// Adds `value` to `total` unless the sum would pass 2^64 - 1; returns false
// (and leaves `total` as it was) when it would.
inline bool add_without_overflow(std::uint64_t& total, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += value;
  return true;
}

}  // namespace teskar
