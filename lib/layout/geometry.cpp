/*
 * Holds the per-version geometry table and computes where a member's data area ends and where its
 * checksum area starts. Versions without checksums give the data area the rest of the member.
 * Version 5 reserves 8 bytes per block, rounded up to a whole block. Versions 6 and 7 reserve two
 * 4096-byte pages per group of 512 blocks, counting a partial group as whole. In each case the
 * block count is the largest that fits together with its checksum space.
 */
#include "lib/layout/geometry.h"

#include <array>

#include "lib/core/block.h"
#include "lib/core/error.h"

namespace teskar {
namespace {

// Both the data start of versions 4 to 7 and the minimum member size of versions 2 and 3.
constexpr std::uint64_t kGiBQuarter = 0x10000000;  // 256 MiB

using enum DataChecksums;

// Entry k is version k+1; geometry_for_version indexes by version - 1 and relies on this order.
constexpr std::array<PoolGeometry, 7> kGeometries = {{
    {1, 8192, 2 * kMiB, 4 * kMiB, 1, "TESKAR01", "PJR1", 2, 2, 8 * kMiB, 1, None, false, false},
    {2, 8192, 64 * kMiB, 128 * kMiB, 4096, "TESKAR02", "PJR2", 2, 2, kGiBQuarter, 4096, None, false, false},
    {3, 8192, 64 * kMiB, 128 * kMiB, 4096, "TESKAR03", "PJR3", 2, 16, kGiBQuarter, 4096, None, false, false},
    {4, 8192, 64 * kMiB, kGiBQuarter, 4096, "TESKAR04", "PJR4", 2, 16, 512 * kMiB, 4096, None, false, false},
    {5, 8192, 64 * kMiB, kGiBQuarter, 4096, "TESKAR05", "PJR5", 2, 16, 384 * kMiB, 4096, Table, false, false},
    {6, 8192, 64 * kMiB, kGiBQuarter, 4096, "TESKAR06", "PJR6", 2, 16, 384 * kMiB, 4096, Groups, true, false},
    {7, 8192, 64 * kMiB, kGiBQuarter, 4096, "TESKAR07", "PJR7", 2, 16, 384 * kMiB, 4096, Groups, true, true},
}};

// v5: the largest n with n*4096 + round_up(n*8, 4096) <= room.
std::uint64_t v5_block_count(std::uint64_t room) {
  // Each block costs at least 4104 bytes, so this is an upper bound; rounding the table up can
  // exceed room, which the loop steps back from. For a room of 128 MiB: 32704 blocks plus a
  // 262144-byte table fill it exactly.
  std::uint64_t n = room / 4104;
  while (n * kBlockSize + round_up_to_block(n * 8, kBlockSize) > room) --n;
  return n;
}

std::uint64_t v6_bytes_needed(std::uint64_t n) {
  // A partial group still costs the full 8192 bytes.
  return n * kBlockSize + (n + kBlocksPerGroup - 1) / kBlocksPerGroup * kGroupChecksumBytes;
}

// v6: the largest n with n*4096 + ceil(n/512)*8192 <= room, by bisection.
std::uint64_t v6_block_count(std::uint64_t room) {
  // low always fits and high bounds the answer. mid rounds up, so low = mid always advances and
  // the loop ends. For a room of 3 blocks: 1 block plus 8192 fits, and 2 blocks would need 16384,
  // so the result is 1.
  std::uint64_t low = 0;  // always fits
  std::uint64_t high = room / kBlockSize;
  while (low < high) {
    const std::uint64_t mid = low + (high - low + 1) / 2;
    if (v6_bytes_needed(mid) <= room) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

}  // namespace

const PoolGeometry& geometry_for_version(std::uint32_t version) {
  if (version < 1 || version > kGeometries.size()) {
    throw Error(ErrorCode::Unsupported, "unsupported v4-v6 image geometry");
  }
  return kGeometries[version - 1];
}

std::uint64_t data_end(std::uint64_t member_size, const PoolGeometry& g) {
  // The caller must pass at least the minimum member size, or this subtraction wraps.
  const std::uint64_t room = member_size - g.data_start;
  switch (g.checksums) {
    case Table:
      return g.data_start + v5_block_count(room) * kBlockSize;
    case Groups:
      return g.data_start + v6_block_count(room) * kBlockSize;
    case None:
      break;
  }
  return member_size;
}

std::uint64_t checksum_area_offset(std::uint64_t member_size, const PoolGeometry& g) {
  const std::uint64_t n = data_block_count(member_size, g);
  switch (g.checksums) {
    case Table:
      // Version 5's table size is rounded up to a whole block, the same figure v5_block_count
      // reserved.
      return member_size - round_up_to_block(n * 8, kBlockSize);
    case Groups:
      return member_size - (n + kBlocksPerGroup - 1) / kBlocksPerGroup * kGroupChecksumBytes;
    case None:
      break;
  }
  return member_size;
}

}  // namespace teskar
