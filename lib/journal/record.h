#pragma once
// Framing one journal operation as a record, and the sizes commit and the
// write path need to plan a record's place in a journal area.

#include <cstdint>

#include "lib/core/coding.h"
#include "lib/layout/geometry.h"

namespace teskar {

// The length field of a record carrying `payload_size` bytes: 20 + payload.
// Throws std::length_error("journal record too large") when the payload is
// above 0xFFFFFFEB bytes, then, from version 2 on,
// Error(MetadataFull, "metadata record exceeds block size") when the record
// does not fit one block (a payload above 4076 bytes).
std::uint32_t framed_record_length(std::uint64_t payload_size, const PoolGeometry& g);

// The bytes a record of `length` occupies in its area: one block from
// version 2 on, exactly `length` in version 1.
std::uint64_t record_unit_size(std::uint32_t length, const PoolGeometry& g);

// The size of the all-zero end marker that follows the last record: one
// block from version 2 on, 20 bytes in version 1.
std::uint64_t end_marker_size(const PoolGeometry& g);

// The record for `payload` with sequence number `sequence`: magic, length,
// sequence, checksum, payload and, from version 2 on, zero padding to one
// block. The checksum is fnv1a32 of the whole unit with its field zero.
// Throws as framed_record_length, before building anything.
Bytes encode_record(std::uint64_t sequence, ConstByteSpan payload, const PoolGeometry& g);

// What the first block of a journal area holds before its first record: the
// end marker naming `next_sequence` in a version with group records, zeros
// in versions 1 to 6. A writer puts it there before the area is used.
Bytes journal_start_block(const PoolGeometry& g, std::uint64_t next_sequence);

// fnv1a32 of a record unit with its checksum field taken as zero. `unit` must
// hold at least the 20-byte header; it is not changed.
std::uint32_t record_checksum(ConstByteSpan unit);

}  // namespace teskar
