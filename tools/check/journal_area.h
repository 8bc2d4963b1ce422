#pragma once
// Where a pool's current journal lies and how its records are numbered, for
// every version the checker reads: versions 4 to 7 keep two epoch areas
// that a checkpoint switches between (each used again after every second
// checkpoint), versions 2 and 3 one area written once from sequence 1.

#include <cstdint>

#include "lib/layout/geometry.h"

namespace teskar::check {

struct JournalArea {
  std::uint64_t start = 0;           // member offset of record position 0
  std::uint64_t blocks = 0;          // 4096-byte blocks in the area
  std::uint64_t first_sequence = 0;  // the sequence of record position 0
  bool reused = false;               // may hold whole records of an earlier use

  // Member offset of block `k`: the record at position `k` where each
  // record is one block (versions 2 to 6).
  std::uint64_t offset(std::uint64_t k) const { return start + k * kBlockSize; }
  // Member offset of the area's end.
  std::uint64_t end() const { return start + blocks * kBlockSize; }
};

// Number of 4096-byte blocks in one epoch's journal area (versions 4 to 7).
inline constexpr std::uint64_t kEpochAreaBlocks = 8192;

// Whether `version` keeps one journal area without checkpoints.
inline constexpr bool has_single_journal_area(std::uint32_t version) { return version <= 3; }

// The area of `epoch` (versions 4 to 7, which lay it out alike), whose first record carries
// `first_sequence` (the next sequence of the checkpoint that began it).
inline JournalArea epoch_area(std::uint32_t epoch, std::uint64_t first_sequence) {
  return {journal_epoch_offset(geometry_for_version(6), epoch), kEpochAreaBlocks, first_sequence, true};
}

// The single journal area of versions 2 and 3.
inline JournalArea single_area(std::uint32_t version) {
  const PoolGeometry& g = geometry_for_version(version);
  return {g.journal_offset, g.journal_size / kBlockSize, 1, false};
}

}  // namespace teskar::check
