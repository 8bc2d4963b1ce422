#pragma once
// Checkpoints (versions 4 to 6): a serialised snapshot of a pool's data
// tails, file table and, in v6, root metadata, next file ID and checksum
// roots. Every member holds the same checkpoint in one of its two slots;
// consecutive checkpoints alternate between the slots, so the previous one
// stays intact until the next is complete on every member.
//
// The byte layout is in checkpoint_format.h.

#include <cstdint>
#include <optional>
#include <span>

#include "lib/core/coding.h"
#include "lib/core/member_workers.h"
#include "lib/core/pool_member.h"
#include "lib/layout/geometry.h"

namespace teskar {

struct Pool;

// One checkpoint as a slot holds it. A checkpoint of generation g lives in
// slot 1 - (g mod 2) and starts journal epoch 1 - (g mod 2).
struct Checkpoint {
  std::uint64_t generation = 0;     // 1 for the checkpoint written by formatting
  std::uint64_t next_sequence = 0;  // sequence of the first journal record after it
  std::uint8_t epoch = 0;
  Bytes payload;

  bool operator==(const Checkpoint&) const = default;
};

// The payload for the pool's current state, built by one walk of the file
// table in table order. Writes nothing to any member.
// Call with the pool's mutex held.
// Throws Error(MetadataFull) "v4 checkpoint has too many files", "v4
// checkpoint has too many extents", "v4 checkpoint metadata area is full"
// (after a file record the payload is longer than a slot can hold), "v6 has
// too many checksum groups", "v6 checkpoint checksum map is full"; and
// Error(InvalidName, "file path too long").
Bytes encode_checkpoint(const Pool& pool);

// Writes `checkpoint` into slot `slot` of `member`: zeroes the header block,
// flushes, writes the payload, flushes, writes the header block, flushes,
// all through traced_write and traced_flush. The slot reads as empty from the
// first write until the last one completes; the other slot is not touched.
// Throws Error(MetadataFull, "v4 checkpoint metadata area is full") before
// writing anything when the slot, generation, epoch and next sequence do not
// belong together or the payload does not fit the slot; device failures
// pass through.
void write_checkpoint_slot(PoolMember& member, std::uint32_t slot, const Checkpoint& checkpoint,
                           const PoolGeometry& geometry);

// The same on every member of `members` at once, on `workers`: each of the
// three steps (zero header block and flush, payload and flush, header block
// and flush) runs on all members side by side, and no member starts a step
// before every member has finished the one before, so the new header block
// is written nowhere until the payload is durable everywhere. Failures as
// above; a device failure is the one of the first member (in the order of
// `members`) that failed, thrown once the step has finished on every member.
void write_checkpoint_slots(std::span<PoolMember* const> members, MemberWorkers& workers, std::uint32_t slot,
                            const Checkpoint& checkpoint, const PoolGeometry& geometry);

// The checkpoint that slot `slot` of `member` holds, or nothing when the slot
// holds no valid checkpoint of the geometry's version (which test failed is
// not reported). Never throws for a bad slot; device failures pass through.
std::optional<Checkpoint> read_checkpoint_slot(PoolMember& member, std::uint32_t slot, const PoolGeometry& geometry);

// Checks `payload` and loads it into `pool`, ending with the rebuild of every
// member's free space. The first inconsistency throws and leaves the pool
// half-filled; the caller discards it.
// REQUIRES: a freshly opened pool of version 4 to 6 with its members,
// geometry, one `space` entry per member and empty tables.
// Call with the pool's mutex held.
// Throws Error(Corrupted) with "invalid v4 checkpoint payload", "v4
// checkpoint member count differs", "invalid v4 checkpoint data tail",
// "invalid v6 root metadata", "invalid v6 entry type", "invalid v6 entry
// metadata", "directory contains file extents", "invalid v4 checkpoint
// extent", "duplicate file in v4 checkpoint", "invalid v6 checkpoint
// checksum map", "v6 checkpoint is missing a live checksum root", "v4
// checkpoint has overlapping data blocks", "truncated journal payload" or
// "invalid journal payload length"; and Error(Corrupted) "checkpoint file
// record " + K + ": " + the failure of a file record K (from 0) whose path
// fails validation or, in v6, whose parent is missing or not a directory.
void load_checkpoint(Pool& pool, ConstByteSpan payload);

}  // namespace teskar
