// Writing one checkpoint slot: the one place that encodes a checkpoint
// header block (layout in checkpoint_format.h).

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/core/member_step.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/checkpoint_format.h"

namespace teskar {
namespace {

namespace cf = checkpoint_format;

Bytes encode_header_block(const Checkpoint& checkpoint, const PoolGeometry& geometry) {
  Bytes block(cf::kHeaderBlockSize, 0);
  store_ascii(block, cf::kMagic, cf::kMagicStem);
  store_u8(block, cf::kMagic + cf::kMagicStem.size(), static_cast<std::uint8_t>(cf::version_digit(geometry.version)));
  store_u64(block, cf::kGeneration, checkpoint.generation);
  store_u64(block, cf::kNextSequence, checkpoint.next_sequence);
  store_u8(block, cf::kEpoch, checkpoint.epoch);
  store_u64(block, cf::kPayloadLength, checkpoint.payload.size());
  store_u64(block, cf::kPayloadChecksum, fnv1a64(checkpoint.payload));
  store_u64(block, cf::kHeaderChecksum, fnv1a64(block));  // the field is still zero here
  return block;
}

}  // namespace

void write_checkpoint_slots(std::span<PoolMember* const> members, MemberWorkers& workers, std::uint32_t slot,
                            const Checkpoint& checkpoint, const PoolGeometry& geometry) {
  if (!cf::header_fields_valid(slot, checkpoint.generation, checkpoint.next_sequence, checkpoint.epoch,
                               checkpoint.payload.size())) {
    throw Error(ErrorCode::MetadataFull, "v4 checkpoint metadata area is full");
  }
  const Bytes header = encode_header_block(checkpoint, geometry);
  // Zeroing the header block first makes the slot read as empty until the
  // new header block, written last, commits the new payload. Each step is
  // flushed on every member before any member starts the next.
  const Bytes zeros(cf::kHeaderBlockSize, 0);
  const std::pair<std::uint64_t, ConstByteSpan> steps[] = {
      {checkpoint_slot_offset(slot), zeros}, {cf::payload_offset(slot), checkpoint.payload},
      {checkpoint_slot_offset(slot), header}};
  for (const auto& [offset, bytes] : steps) {
    MemberStep step;
    for (PoolMember* member : members) {
      step.write(*member, offset, bytes);
      step.flush(*member);
    }
    step.run(workers);
  }
}

void write_checkpoint_slot(PoolMember& member, std::uint32_t slot, const Checkpoint& checkpoint,
                           const PoolGeometry& geometry) {
  MemberWorkers no_threads;  // a step on one member runs on the calling thread
  PoolMember* const members[] = {&member};
  write_checkpoint_slots(members, no_threads, slot, checkpoint, geometry);
}

}  // namespace teskar
