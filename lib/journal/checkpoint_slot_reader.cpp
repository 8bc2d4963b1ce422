// Reading one checkpoint slot: the one place that decodes a checkpoint
// header block (layout in checkpoint_format.h).

#include <string>

#include "lib/core/checksum.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/checkpoint_format.h"

namespace teskar {
namespace {

namespace cf = checkpoint_format;

// Header values that have passed every check, held until the payload they describe has been read
// and verified.
struct HeaderFields {
  Checkpoint checkpoint;  // without its payload
  std::uint64_t payload_length = 0;
  std::uint64_t payload_checksum = 0;
};

// The block is changed in place: its header-checksum field is zeroed so that it can be hashed the
// same way the writer hashed it.
std::optional<HeaderFields> decode_header_block(Bytes& block, std::uint32_t slot, const PoolGeometry& geometry) {
  const std::string magic = std::string(cf::kMagicStem) + cf::version_digit(geometry.version);
  // The magic carries the geometry's version digit, so a block written for another pool version is
  // rejected here.
  if (!ascii_equals(block, cf::kMagic, magic)) return std::nullopt;
  HeaderFields h;
  h.checkpoint.generation = load_u64(block, cf::kGeneration);
  h.checkpoint.next_sequence = load_u64(block, cf::kNextSequence);
  const std::uint8_t epoch = load_u8(block, cf::kEpoch);
  h.payload_length = load_u64(block, cf::kPayloadLength);
  h.payload_checksum = load_u64(block, cf::kPayloadChecksum);
  // The field rules run before the checksum, so a header whose checksum matches but whose fields
  // do not belong together is still refused.
  if (!cf::header_fields_valid(slot, h.checkpoint.generation, h.checkpoint.next_sequence, epoch, h.payload_length)) {
    return std::nullopt;
  }
  h.checkpoint.epoch = epoch;
  const std::uint64_t stored = load_u64(block, cf::kHeaderChecksum);
  store_u64(block, cf::kHeaderChecksum, 0);
  if (fnv1a64(block) != stored) return std::nullopt;
  return h;
}

}  // namespace

// Any rejected header or payload-checksum mismatch returns nullopt, so callers see the slot as
// empty.
std::optional<Checkpoint> read_checkpoint_slot(PoolMember& member, std::uint32_t slot, const PoolGeometry& geometry) {
  Bytes block(cf::kHeaderBlockSize);
  member.read(checkpoint_slot_offset(slot), block);
  std::optional<HeaderFields> header = decode_header_block(block, slot, geometry);
  if (!header) return std::nullopt;
  Checkpoint result = std::move(header->checkpoint);
  // The resize cannot be oversized, because header_fields_valid has already bounded the payload
  // length.
  result.payload.resize(header->payload_length);
  member.read(cf::payload_offset(slot), result.payload);
  if (fnv1a64(result.payload) != header->payload_checksum) return std::nullopt;
  return result;
}

}  // namespace teskar
