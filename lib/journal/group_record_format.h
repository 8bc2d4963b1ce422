#pragma once
// Byte layout of a version 7 journal record and end marker. These values are
// written to disk and must not change (docs/format-v7.md, "Record framing").
//
// A record spans 1 to 256 consecutive blocks: a 32-byte header, then its
// operations back to back, each a u32 length and that many bytes (the
// operation code first), then zeros to the end of its last block. Its
// checksum is CRC-64/XZ of all its blocks with the checksum field taken as
// zero. An end marker is one block with the same header (kind 2, no
// operations) that names the sequence the next record will carry.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace teskar::group_record_format {

inline constexpr std::size_t kMagic = 0;           // 4 ASCII bytes, "PJR7"
inline constexpr std::size_t kKind = 4;            // u8: kRecord or kEndMarker
inline constexpr std::size_t kReservedByte = 5;    // u8, zero
inline constexpr std::size_t kBlockCount = 6;      // u16, 1 to kMaxBlocks
inline constexpr std::size_t kSequence = 8;        // u64
inline constexpr std::size_t kLength = 16;         // u32: header and payload
inline constexpr std::size_t kOperationCount = 20; // u16
inline constexpr std::size_t kReservedWord = 22;   // u16, zero
inline constexpr std::size_t kChecksum = 24;       // u64 CRC-64/XZ
inline constexpr std::size_t kPayload = 32;

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kChecksumSize = 8;
inline constexpr std::size_t kOperationLengthSize = 4;  // u32 before each operation
inline constexpr std::string_view kMagicText = "PJR7";

inline constexpr std::uint8_t kRecord = 1;
inline constexpr std::uint8_t kEndMarker = 2;

inline constexpr std::uint32_t kMaxBlocks = 256;
inline constexpr std::uint32_t kMaxOperations = 0xFFFF;

static_assert(kPayload == kHeaderSize);
static_assert(kChecksum + kChecksumSize == kHeaderSize);

}  // namespace teskar::group_record_format
