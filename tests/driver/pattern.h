#pragma once
// Deterministic file contents for tests: every byte depends on the seed and
// its position in the file, so a chunk written at the wrong place shows.

#include <cstdint>

#include "lib/core/coding.h"

namespace teskar::testing {

inline std::uint8_t pattern_byte(std::uint64_t seed, std::uint64_t position) {
  std::uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ULL ^ (position / 8) * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 31;
  return static_cast<std::uint8_t>(x >> (8 * (position % 8)));
}

inline Bytes pattern_bytes(std::uint64_t seed, std::uint64_t offset, std::uint64_t length) {
  Bytes b(length);
  for (std::uint64_t i = 0; i < length; ++i) b[i] = pattern_byte(seed, offset + i);
  return b;
}

}  // namespace teskar::testing
