#pragma once
// Byte layout of a checkpoint slot (versions 4 to 6). Every value here is
// written to disk and must not change.
//
// A slot is a 4096-byte header block followed by the payload. The header
// block is the slot's commit point: it is written last, and a slot whose
// header block fails any test holds no checkpoint.
//
// Payload, front to back, no padding (all integers little-endian):
//   prefix        "SNP", '0' + version, member count (u8)
//   data tails    u64 per member, in member-index order
//   root (v6)     attributes u32, creation, last access, last write,
//                 change time u64 each, next_file_id u64
//   file table    count u32, then per file: path field (u16 length + bytes);
//                 v6: file_id u64, kind u8, attributes u32, four times u64;
//                 size u64; extent count u32; per extent: logical offset
//                 u64, physical offset u64, length u32, member u8
//   roots (v6)    count u32, then per root: member u8, group u64, active
//                 slot u8, page CRC u64; by member, then group
// Nothing follows the last section.
//
// Version 7 pools with POSIX metadata add one POSIX section to the root
// (after next_file_id) and to each file record (after its four times):
//   permissions u16 (the 12 mode bits), owner u32, group u32, device u64,
//   link target (u16 length + bytes, symbolic links only), extended
//   attribute count u32, then per attribute, names ascending: name length
//   u8, name, value length u32, value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/layout/geometry.h"

namespace teskar::checkpoint_format {

// Header block.
inline constexpr std::size_t kHeaderBlockSize = 4096;
inline constexpr std::size_t kMagic = 0;            // 8 ASCII bytes: kMagicStem + version digit
inline constexpr std::size_t kGeneration = 8;       // u64, never 0
inline constexpr std::size_t kNextSequence = 16;    // u64, never 0
inline constexpr std::size_t kEpoch = 24;           // u8, equals the slot number
inline constexpr std::size_t kPayloadLength = 32;   // u64, at most kCheckpointPayloadMax
inline constexpr std::size_t kPayloadChecksum = 40; // u64 fnv1a64 of the payload
inline constexpr std::size_t kHeaderChecksum = 48;  // u64 fnv1a64 of the block with this field zero
inline constexpr std::size_t kHeaderChecksumSize = 8;
inline constexpr std::string_view kMagicStem = "TKRCP00";

// Payload.
inline constexpr std::string_view kPayloadTag = "SNP";
inline constexpr std::size_t kTailSize = 8;
inline constexpr std::size_t kPrefixSize = 5;     // tag, version digit, member count
inline constexpr std::size_t kV6RootSize = 44;    // attributes u32 + five u64
inline constexpr std::size_t kCountSize = 4;      // file, extent and checksum-root counts
inline constexpr std::uint64_t kMaxCount = 0xFFFFFFFF;

// POSIX section.
inline constexpr std::uint64_t kMaxXattrCount = 0xFFFFFFFF;

// Attribute rules of stored entries and of the root.
inline constexpr std::uint32_t kAllowedAttributes = 0xB7;
inline constexpr std::uint32_t kHighestAttributes = 0x80;  // the normal bit stands alone
inline constexpr std::uint32_t kDirectoryBit = 0x10;

static_assert(kHeaderChecksum + kHeaderChecksumSize <= kHeaderBlockSize);
static_assert(kCheckpointSlotSize == kHeaderBlockSize + kCheckpointPayloadMax);

// The version digit of the magic and of the payload prefix.
constexpr char version_digit(std::uint32_t version) { return static_cast<char>('0' + version); }

// Member offset of slot `slot`'s payload (0 or 1).
constexpr std::uint64_t payload_offset(std::uint32_t slot) { return checkpoint_slot_offset(slot) + kHeaderBlockSize; }

// The slot and epoch of a checkpoint of `generation`: odd generations use
// slot 0 and epoch 0, even ones slot 1 and epoch 1.
constexpr std::uint32_t slot_for_generation(std::uint64_t generation) {
  return 1 - static_cast<std::uint32_t>(generation % 2);
}

// The header fields a slot may hold: the writer refuses anything else and the
// reader treats anything else as no checkpoint.
constexpr bool header_fields_valid(std::uint32_t slot, std::uint64_t generation, std::uint64_t next_sequence,
                                   std::uint64_t epoch, std::uint64_t payload_length) {
  return epoch <= 1 && generation != 0 && next_sequence != 0 && slot == slot_for_generation(generation) &&
         epoch == slot && payload_length <= kCheckpointPayloadMax;
}

}  // namespace teskar::checkpoint_format
