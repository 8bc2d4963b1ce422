/*
 * Builds and checks the framed units of the journal. A record is a header followed by each
 * operation as a 32-bit length and its bytes, zero-padded to whole blocks; an end marker is a
 * one-block header with no payload. Both carry a CRC-64/XZ of the whole unit, computed with the
 * checksum field counted as zero. Encoding therefore fills in everything else and seals last.
 * Decoding returns nothing instead of throwing for any unit whose header, padding, checksum or
 * framing is off.
 */
#include "lib/journal/group_record.h"

#include <stdexcept>

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/journal/group_record_format.h"
#include "lib/layout/geometry.h"

namespace teskar {
namespace grf = group_record_format;
namespace {

// The smallest record: a header and one operation of one byte with its length, since empty
// operations are refused.
constexpr std::uint64_t kMinRecordLength = grf::kHeaderSize + grf::kOperationLengthSize + 1;

// Rounds up, so a length one byte over a block takes two blocks, and an exact multiple takes no
// extra block.
std::uint64_t blocks_for(std::uint64_t length) { return (length + kBlockSize - 1) / kBlockSize; }

// CRC-64/XZ of `unit` with its checksum field taken as zero.
std::uint64_t unit_checksum(ConstByteSpan unit) {
  // Hashes in three pieces (the bytes before the field, zeros of its width, the bytes after). The
  // same function thus seals a unit whose field is still zero and verifies one whose field is set.
  static constexpr std::uint8_t kZeroField[grf::kChecksumSize] = {};
  std::uint64_t crc = crc64_xz(unit.first(grf::kChecksum));
  crc = crc64_xz_update(crc, kZeroField);
  return crc64_xz_update(crc, unit.subspan(grf::kChecksum + grf::kChecksumSize));
}

// A unit of `blocks` blocks with its header filled in but for the checksum.
Bytes framed_unit(std::uint8_t kind, std::uint32_t blocks, std::uint64_t sequence, std::uint64_t length,
                  std::size_t operations) {
  // Zero-filled, so the padding and the checksum field start at zero; seal and the padding check
  // in decoding rely on this.
  Bytes unit(blocks * kBlockSize, 0);
  store_ascii(unit, grf::kMagic, grf::kMagicText);
  store_u8(unit, grf::kKind, kind);
  // The narrowing casts rely on fits_one_record having been checked first, as encode_group_record
  // does.
  store_u16(unit, grf::kBlockCount, static_cast<std::uint16_t>(blocks));
  store_u64(unit, grf::kSequence, sequence);
  store_u32(unit, grf::kLength, static_cast<std::uint32_t>(length));
  store_u16(unit, grf::kOperationCount, static_cast<std::uint16_t>(operations));
  return unit;
}

void seal(Bytes& unit) { store_u64(unit, grf::kChecksum, unit_checksum(unit)); }  // the field is still zero

bool checksum_matches(ConstByteSpan unit) { return load_u64(unit, grf::kChecksum) == unit_checksum(unit); }

}  // namespace

std::uint64_t framed_operation_length(std::size_t size) { return grf::kOperationLengthSize + size; }

std::uint64_t group_record_length(std::span<const std::size_t> sizes) {
  std::uint64_t length = grf::kHeaderSize;
  for (std::size_t size : sizes) length += framed_operation_length(size);
  return length;
}

// No operations never fits; the length limit counts the header inside the 256 blocks.
bool fits_one_record(std::uint64_t length, std::size_t count) {
  return count != 0 && count <= grf::kMaxOperations && length <= grf::kMaxBlocks * kBlockSize;
}

bool fits_one_record(std::span<const std::size_t> sizes) {
  return fits_one_record(group_record_length(sizes), sizes.size());
}

Bytes encode_group_record(std::uint64_t sequence, std::span<const Bytes> operations) {
  std::vector<std::size_t> sizes;
  for (const Bytes& operation : operations) {
    if (operation.empty()) throw std::invalid_argument("empty journal operation");
    sizes.push_back(operation.size());
  }
  if (sizes.empty()) throw std::invalid_argument("journal record without operations");
  if (!fits_one_record(sizes)) throw Error(ErrorCode::MetadataFull, "journal record exceeds 256 blocks");
  const std::uint64_t length = group_record_length(sizes);
  Bytes unit = framed_unit(grf::kRecord, static_cast<std::uint32_t>(blocks_for(length)), sequence, length,
                           operations.size());
  // Operations sit back to back from the payload offset; each step advances past the length field
  // and the bytes.
  std::size_t at = grf::kPayload;
  for (const Bytes& operation : operations) {
    store_u32(unit, at, static_cast<std::uint32_t>(operation.size()));
    store_bytes(unit, at + grf::kOperationLengthSize, operation);
    at += grf::kOperationLengthSize + operation.size();
  }
  seal(unit);
  return unit;
}

Bytes encode_end_marker(std::uint64_t next_sequence) {
  Bytes unit = framed_unit(grf::kEndMarker, 1, next_sequence, grf::kHeaderSize, 0);
  seal(unit);
  return unit;
}

std::optional<GroupRecordStart> read_group_record_start(ConstByteSpan first_block) {
  if (first_block.size() < kBlockSize || !ascii_equals(first_block, grf::kMagic, grf::kMagicText)) {
    return std::nullopt;
  }
  const std::uint8_t kind = load_u8(first_block, grf::kKind);
  const std::uint32_t blocks = load_u16(first_block, grf::kBlockCount);
  const std::uint64_t length = load_u32(first_block, grf::kLength);
  const std::uint32_t operations = load_u16(first_block, grf::kOperationCount);
  // Nonzero reserved fields mean the block is not a start, whatever its kind.
  if (load_u8(first_block, grf::kReservedByte) != 0 || load_u16(first_block, grf::kReservedWord) != 0) {
    return std::nullopt;
  }
  if (kind == grf::kEndMarker) {
    // An end marker is accepted only in this exact shape.
    if (blocks != 1 || length != grf::kHeaderSize || operations != 0) return std::nullopt;
    return GroupRecordStart{true, 1, load_u64(first_block, grf::kSequence)};
  }
  // Comparing blocks_for(length) with blocks rejects a count that leaves a whole block of padding
  // or too few blocks for the length. This also keeps length within the blocks, which decoding's
  // subspan(length) needs.
  if (kind != grf::kRecord || blocks < 1 || blocks > grf::kMaxBlocks || operations == 0 ||
      length < kMinRecordLength || blocks_for(length) != blocks) {
    return std::nullopt;
  }
  return GroupRecordStart{false, blocks, load_u64(first_block, grf::kSequence)};
}

std::optional<GroupRecord> decode_group_record(ConstByteSpan blocks) {
  const std::optional<GroupRecordStart> start = read_group_record_start(blocks);
  // The span must be exactly the announced blocks, which the caller learns from the first block
  // alone.
  if (!start || start->end_marker || blocks.size() != start->blocks * kBlockSize) return std::nullopt;
  const std::uint64_t length = load_u32(blocks, grf::kLength);
  if (!is_all_zero(blocks.subspan(length)) || !checksum_matches(blocks)) return std::nullopt;
  GroupRecord record{start->sequence, {}};
  const std::uint32_t count = load_u16(blocks, grf::kOperationCount);
  std::uint64_t at = grf::kPayload;
  for (std::uint32_t k = 0; k < count; ++k) {
    // The bounds are written as remainders of length, so they cannot overflow; at stays at most
    // length after each step.
    if (length - at < grf::kOperationLengthSize) return std::nullopt;
    const std::uint64_t size = load_u32(blocks, at);
    at += grf::kOperationLengthSize;
    if (size == 0 || size > length - at) return std::nullopt;
    const ConstByteSpan operation = blocks.subspan(at, size);
    record.operations.emplace_back(operation.begin(), operation.end());
    at += size;
  }
  // Bytes left inside the length after the counted operations make the record not whole.
  if (at != length) return std::nullopt;
  return record;
}

std::optional<std::uint64_t> decode_end_marker(ConstByteSpan block) {
  const std::optional<GroupRecordStart> start = read_group_record_start(block);
  if (!start || !start->end_marker || block.size() != kBlockSize) return std::nullopt;
  // Everything after the header must be zero, because an end marker has no payload.
  if (!is_all_zero(block.subspan(grf::kPayload)) || !checksum_matches(block)) return std::nullopt;
  return start->sequence;
}

}  // namespace teskar
