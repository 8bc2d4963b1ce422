#pragma once
// Where everything lies on a member, per format version.
//
// Versions 4 to 7 (member size S):
//   [0, 8192)                 two 4096-byte member header copies
//   [0x2000, 0x4002000)       journal, two epochs of 32 MiB (8192 blocks each)
//   [0x4002000, 0x10000000)   checkpoint slots 0 and 1, 0x5FFF000 bytes each
//   [0x10000000, data end)    data blocks of 4096 bytes
//   [S - C, S)                v5-v7 checksum area (gap before it never touched)

#include <cstdint>
#include <string_view>

namespace teskar {

// How a version checks its data blocks.
enum class DataChecksums : std::uint8_t {
  None,    // versions 1 to 4
  Table,   // version 5: one flat table of CRC-64 entries at a member's end
  Groups,  // versions 6 and 7: groups of 512 blocks with two alternating pages
};

// Everything a format version fixes, in one table: the code asks these
// fields what a version has, never its number. The values are written to
// disk (or decide what is) and must not change.
struct PoolGeometry {
  std::uint32_t version;
  std::uint64_t journal_offset;
  std::uint64_t journal_size;
  std::uint64_t data_start;
  std::uint32_t block_size;
  std::string_view header_magic;          // 8 ASCII bytes
  std::string_view journal_record_magic;  // 4 ASCII bytes
  std::uint32_t min_members;
  std::uint32_t max_members;
  std::uint64_t min_member_size;
  std::uint64_t size_multiple;  // member size must be a multiple of this
  DataChecksums checksums;
  // Folders, file IDs, times, attributes, the checkpoint's root and
  // checksum roots, and the operations that carry them (versions 6 and 7).
  bool tree;
  // Journal records of many operations over 1 to 256 blocks, closed by an
  // end marker; the header's features field; the replacing rename (7).
  bool group_journal;
};

inline constexpr std::uint64_t kBlockSize = 4096;
inline constexpr std::uint64_t kHeaderCopySize = 4096;
inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Versions 4 to 6.
inline constexpr std::uint64_t kEpochJournalSize = 32 * kMiB;
inline constexpr std::uint64_t kJournalBlocksPerEpoch = kEpochJournalSize / kBlockSize;  // 8192
inline constexpr std::uint64_t kCheckpointSlotOffset = 0x4002000;
inline constexpr std::uint64_t kCheckpointSlotSize = 0x5FFF000;
inline constexpr std::uint64_t kCheckpointPayloadMax = 0x5FFE000;

// Version 6 checksum groups: 512 data blocks share two alternating pages.
inline constexpr std::uint64_t kBlocksPerGroup = 512;
inline constexpr std::uint64_t kGroupChecksumBytes = 2 * kBlockSize;

// The geometry of `version` (1 to 7).
// Throws Error(Unsupported, "unsupported v4-v6 image geometry") for others.
const PoolGeometry& geometry_for_version(std::uint32_t version);

// Offset of the journal of `epoch` (0 or 1); versions 4 to 6.
constexpr std::uint64_t journal_epoch_offset(const PoolGeometry& g, std::uint32_t epoch) {
  return g.journal_offset + epoch * kEpochJournalSize;
}

// Offset of checkpoint slot `slot`'s header block (0 or 1); versions 4 to 6.
constexpr std::uint64_t checkpoint_slot_offset(std::uint32_t slot) {
  return kCheckpointSlotOffset + slot * kCheckpointSlotSize;
}

// The end of the data area of a member of `member_size` bytes, which must be
// at least the version's minimum member size. The data capacity is
// data_end - data_start.
std::uint64_t data_end(std::uint64_t member_size, const PoolGeometry& g);

// Number of data blocks of a member (versions 2 to 6).
inline std::uint64_t data_block_count(std::uint64_t member_size, const PoolGeometry& g) {
  return (data_end(member_size, g) - g.data_start) / g.block_size;
}

// Where the v5/v6 checksum area starts: S - C.
std::uint64_t checksum_area_offset(std::uint64_t member_size, const PoolGeometry& g);

}  // namespace teskar
