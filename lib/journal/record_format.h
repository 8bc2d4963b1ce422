#pragma once
// Byte layout of a journal record and of the journal operations it carries.
// These values are written to disk and must not change.
//
// A record is a 20-byte header followed by its payload (one journal
// operation). From version 2 on every record fills exactly one block, the
// bytes after its length being zero; in version 1 records have no padding and
// follow each other without gaps. An all-zero unit (one block, or 20 bytes in
// version 1) ends the records of an area.

#include <cstddef>
#include <cstdint>

namespace teskar::record_format {

inline constexpr std::size_t kMagic = 0;      // 4 ASCII bytes, "PJR1" to "PJR6"
inline constexpr std::size_t kLength = 4;     // u32: header + payload, without padding
inline constexpr std::size_t kSequence = 8;   // u64
inline constexpr std::size_t kChecksum = 16;  // u32 fnv1a32 of the whole unit with this field zero
inline constexpr std::size_t kPayload = 20;

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kMagicSize = 4;
inline constexpr std::size_t kChecksumSize = 4;

// The largest payload whose framed length still fits the 32-bit length field.
inline constexpr std::uint64_t kMaxPayloadSize = 0xFFFFFFFFull - kHeaderSize;  // 0xFFFFFFEB

// Version 1 has byte-granular records; its end marker and its first read of a
// record are one header's worth of bytes.
inline constexpr std::size_t kV1UnitSize = kHeaderSize;

static_assert(kPayload == kHeaderSize);
static_assert(kMaxPayloadSize == 0xFFFFFFEB);

}  // namespace teskar::record_format

namespace teskar {

// The first byte of every journal payload. Written to disk; do not renumber.
// Codes 6 and 7 exist only in version 6 pools.
enum class OperationCode : std::uint8_t {
  Create = 1,
  Write = 2,
  Resize = 3,
  Delete = 4,
  Rename = 5,
  SetMetadata = 6,
  Overwrite = 7,
  ReplacingRename = 8,  // version 7
  // Version 7 with POSIX metadata.
  MakeNode = 9,
  SetOwnership = 10,
  SetXattr = 11,
  RemoveXattr = 12,
};
inline constexpr std::uint8_t kLastOperationCode = 12;

}  // namespace teskar

namespace teskar::operation_format {

// One extent of a write: member (u8), physical offset (u64), length (u32).
inline constexpr std::size_t kExtentSize = 1 + 8 + 4;
// One v6 page root update: member (u8), group (u64), slot (u8), page CRC (u64).
inline constexpr std::size_t kPageUpdateSize = 1 + 8 + 1 + 8;

// Counts of extents and of page updates are stored in one byte.
inline constexpr std::size_t kMaxListCount = 255;

// Set metadata: values that leave a field unchanged.
inline constexpr std::uint32_t kKeepAttributes = 0xFFFFFFFF;
inline constexpr std::uint64_t kKeepTime = 0;
// Set ownership: values that leave a field unchanged.
inline constexpr std::uint16_t kKeepPermissions = 0xFFFF;
inline constexpr std::uint32_t kKeepId = 0xFFFFFFFF;

static_assert(kExtentSize == 13);
static_assert(kPageUpdateSize == 18);

}  // namespace teskar::operation_format
