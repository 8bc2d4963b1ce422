/*
 * Commits journal operations and writes checkpoints. A commit encodes a record, makes room for it,
 * writes and flushes it on every member, then applies it in memory and advances the journal
 * position and sequence. Geometries with a group journal are staged through a separate path
 * instead. Any failure of a direct commit leaves the pool unwritable. A checkpoint (version 4 and
 * later) prepares the other epoch's journal area, commits a new slot, clears the old slot, and
 * then switches the in-memory epoch and generation.
 */
#include "lib/journal/commit.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/member_step.h"
#include "lib/files/data_checksums.h"
#include "lib/journal/allocation.h"
#include "lib/journal/apply.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/group_commit.h"
#include "lib/journal/record.h"
#include "lib/journal/record_format.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// The first payload byte is the operation code. Only this code triggers the test checkpoint hook.
constexpr std::uint8_t kWriteOperationCode = 2;

bool checkpoint_after_write_requested() {
  const char* value = std::getenv("TESKAR_TEST_V6_CHECKPOINT_AFTER_WRITE");
  return value != nullptr && std::string_view(value) == "1";
}

// The end of the journal area that the next record must fit in.
std::uint64_t journal_area_end(const Pool& pool) {
  const PoolGeometry& g = *pool.geometry;
  // Versions up to 3 have one fixed journal area. Later versions have one area of
  // kEpochJournalSize per epoch, chosen by pool.epoch.
  if (g.version <= 3) return g.journal_offset + g.journal_size;
  return journal_epoch_offset(g, pool.epoch) + kEpochJournalSize;
}

// On a full journal, versions up to 3 set journal_full, so require_writable reports MetadataFull
// instead of read-only. Later versions write a checkpoint, which resets journal_position to the
// start of the new epoch's area.
void make_room(Pool& pool, std::uint64_t record_size) {
  if (journal_has_room(pool, record_size)) return;
  if (pool.version() <= 3) {
    pool.journal_full = true;
    throw Error(ErrorCode::MetadataFull, "metadata journal is full");
  }
  write_checkpoint(pool);
}

// Every member writes and flushes the record at once; the record counts as
// durable only when every member's flush has returned. A crash in between
// leaves the record on any subset of the members, which the next open reads
// as an interrupted final commit.
void write_record_everywhere(Pool& pool, ConstByteSpan record) {
  // The zeroed end marker follows the record and is overwritten by the next record's bytes.
  const Bytes end_marker(end_marker_size(*pool.geometry), 0);
  MemberStep step;
  for (auto& member : pool.members) {
    step.write(*member, pool.journal_position, record);
    step.write(*member, pool.journal_position + record.size(), end_marker);
    step.flush(*member);
  }
  step.run(pool.workers);
}

// The record is made durable on every member before the operation is applied in memory. make_room
// runs first because a checkpoint moves journal_position.
void commit_encoded(Pool& pool, ConstByteSpan payload, ConstByteSpan record) {
  make_room(pool, record.size());
  write_record_everywhere(pool, record);
  apply_operation(pool, payload);
  pool.journal_position += record.size();
  pool.next_sequence += 1;
  if (pool.tree() && !payload.empty() && payload[0] == kWriteOperationCode &&
      checkpoint_after_write_requested()) {
    write_checkpoint(pool);
  }
}

void write_block_everywhere(Pool& pool, std::uint64_t offset, ConstByteSpan block) {
  MemberStep step;
  for (auto& member : pool.members) {
    step.write(*member, offset, block);
    step.flush(*member);
  }
  step.run(pool.workers);
}

void zero_block_everywhere(Pool& pool, std::uint64_t offset) {
  write_block_everywhere(pool, offset, Bytes(kBlockSize, 0));
}

void start_area_everywhere(Pool& pool, std::uint64_t offset) {
  write_block_everywhere(pool, offset, journal_start_block(*pool.geometry, pool.next_sequence));
}

std::vector<PoolMember*> members_of(Pool& pool) {
  std::vector<PoolMember*> members;
  for (auto& member : pool.members) members.push_back(member.get());
  return members;
}

}  // namespace

// The record and the end marker after it must both fit before the area's end.
bool journal_has_room(const Pool& pool, std::uint64_t record_size) {
  return pool.journal_position + end_marker_size(*pool.geometry) + record_size <= journal_area_end(pool);
}

void require_writable(const Pool& pool) {
  if (pool.writable) return;
  if (pool.journal_full) throw Error(ErrorCode::MetadataFull, "metadata journal is full");
  throw Error(ErrorCode::PoolReadOnly, "pool is read-only after journal divergence or a failed write");
}

// A failure anywhere in the direct path clears writable, so each later commit throws from
// require_writable.
void commit_operation(Pool& pool, ConstByteSpan payload) {
  if (pool.geometry->group_journal) {
    stage_operation(pool, payload);
    if (!pool.defer_commits) commit_staged(pool);
    return;
  }
  require_writable(pool);
  const Bytes record = encode_record(pool.next_sequence, payload, *pool.geometry);
  try {
    commit_encoded(pool, payload, record);
  } catch (...) {
    pool.writable = false;
    throw;
  }
}

// wait_for_round runs before encoding, and the new journal area's start block is written before
// the checkpoint that refers to it.
void write_checkpoint(Pool& pool) {
  wait_for_round(pool);
  const PoolGeometry& g = *pool.geometry;
  const Bytes payload = encode_checkpoint(pool);
  if (payload.size() > kCheckpointPayloadMax) {
    throw Error(ErrorCode::MetadataFull, "v4 checkpoint metadata area is full");
  }
  const auto new_epoch = static_cast<std::uint8_t>(1 - pool.epoch);
  // Slot parity follows the new generation: from generation 1 the checkpoint is generation 2 in
  // slot 1, and from generation 2 it is generation 3 in slot 0.
  const auto new_slot = static_cast<std::uint32_t>(pool.generation % 2);
  start_area_everywhere(pool, journal_epoch_offset(g, new_epoch));
  const Checkpoint checkpoint{pool.generation + 1, pool.next_sequence, new_epoch, payload};
  write_checkpoint_slots(members_of(pool), pool.workers, new_slot, checkpoint, g);
  // The old slot is cleared only after the new slot has been written and flushed on every member.
  zero_block_everywhere(pool, checkpoint_slot_offset(1 - new_slot));
  pool.generation += 1;
  pool.epoch = new_epoch;
  // Subsequent records start at the beginning of the new epoch's area.
  pool.journal_position = journal_epoch_offset(g, new_epoch);
  if (g.tree) {
    // The state written holds every staged operation: none waits any more,
    // and free space is rebuilt from the extents alone.
    forget_staged(pool);
    snapshot_used_ranges(pool);
    remember_checkpoint_slots(pool);
    rebuild_free_space(pool);
  }
}

}  // namespace teskar
