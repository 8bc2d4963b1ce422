/*
 * Frames one journal payload as a record and gives the sizes the write path plans with.
 * framed_record_length checks the payload against the 32-bit length field and, from version 2,
 * against one block. encode_record calls it before allocating a zero-filled unit, stores header
 * and payload, then the checksum. record_checksum recomputes that sum for a unit read back,
 * whatever its stored field holds.
 */
#include "lib/journal/record.h"

#include <stdexcept>

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/journal/group_record.h"
#include "lib/journal/record_format.h"

namespace teskar {
namespace rf = record_format;

std::uint32_t framed_record_length(std::uint64_t payload_size, const PoolGeometry& g) {
  // Checked first so the sum below cannot wrap: 0xFFFFFFEB + 20 = 0xFFFFFFFF.
  if (payload_size > rf::kMaxPayloadSize) throw std::length_error("journal record too large");
  const std::uint64_t length = rf::kHeaderSize + payload_size;
  // With 4096-byte blocks a 4076-byte payload gives exactly 4096 and passes; 4077 gives 4097 and
  // throws.
  if (g.version >= 2 && length > g.block_size) {
    throw Error(ErrorCode::MetadataFull, "metadata record exceeds block size");
  }
  return static_cast<std::uint32_t>(length);
}

std::uint64_t record_unit_size(std::uint32_t length, const PoolGeometry& g) {
  return g.version == 1 ? length : g.block_size;
}

std::uint64_t end_marker_size(const PoolGeometry& g) {
  return g.version == 1 ? rf::kV1UnitSize : g.block_size;
}

Bytes encode_record(std::uint64_t sequence, ConstByteSpan payload, const PoolGeometry& g) {
  const std::uint32_t length = framed_record_length(payload.size(), g);
  Bytes unit(record_unit_size(length, g), 0);
  store_ascii(unit, rf::kMagic, g.journal_record_magic);
  store_u32(unit, rf::kLength, length);
  store_u64(unit, rf::kSequence, sequence);
  store_bytes(unit, rf::kPayload, payload);
  // The sum is taken while the checksum field is still zero, which is what record_checksum
  // reproduces.
  store_u32(unit, rf::kChecksum, fnv1a32(unit));  // the field is still zero
  return unit;
}

Bytes journal_start_block(const PoolGeometry& g, std::uint64_t next_sequence) {
  if (g.group_journal) return encode_end_marker(next_sequence);
  return Bytes(g.block_size, 0);
}

std::uint32_t record_checksum(ConstByteSpan unit) {
  static constexpr std::uint8_t kZeroField[rf::kChecksumSize] = {};
  std::uint32_t h = fnv1a32(unit.first(rf::kChecksum));
  // Zero bytes are hashed in place of the stored field, so the stored value never affects the
  // result.
  h = fnv1a32_update(h, kZeroField);
  return fnv1a32_update(h, unit.subspan(rf::kChecksum + rf::kChecksumSize));
}

}  // namespace teskar
