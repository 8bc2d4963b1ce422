#pragma once
// Making a metadata change durable on every member, and moving the
// checkpoint forward when a journal epoch is full.
//
// The in-memory state changes only by applying a record that is already
// durable on every member; any failure after the first member write leaves
// the pool read-only for the rest of its life, and the next open sorts the
// members out. Call everything here with the pool's mutex held.

#include "lib/core/coding.h"

namespace teskar {

struct Pool;

// Frames `payload` as the next record, writes it and an end marker to every
// member at once (write, write, flush per member, the members on the pool's
// workers), waits for every member's flush, then applies it and
// advances the journal position and sequence. From v4 on, a record that does
// not fit the epoch's area is preceded by a checkpoint and becomes the first
// record of the new epoch. In v6 a write is followed by a checkpoint when
// TESKAR_TEST_V6_CHECKPOINT_AFTER_WRITE is exactly "1".
// Throws Error(PoolReadOnly, "pool is read-only after journal divergence or a
// failed write") on a read-only pool, std::length_error("journal record too
// large") and Error(MetadataFull, "metadata record exceeds block size")
// leaving the pool writable; any later failure ("metadata journal is full",
// checkpoint, device and apply failures) turns the pool read-only first. A
// device failure is rethrown once every member has finished its share, and
// is the one of the lowest-index member that failed.
// In version 7 the payload is staged (group_commit.h) and committed at once,
// alone or with the operations staged before it, in one record; with
// Pool::defer_commits it stays staged for the next commit_staged.
void commit_operation(Pool& pool, ConstByteSpan payload);

// Refuses every change to a pool that is not writable: Error(MetadataFull,
// "metadata journal is full") when a full single-area journal made it so,
// else Error(PoolReadOnly, "pool is read-only after journal divergence or a
// failed write").
void require_writable(const Pool& pool);

// Whether a record of `record_size` bytes and the end marker after it still
// fit the journal area in use (versions 4 to 6: the current epoch).
bool journal_has_room(const Pool& pool, std::uint64_t record_size);

// Writes the pool's state as a new checkpoint into the other slot of every
// member, starts the other journal epoch (its first block prepared as
// journal_start_block) and erases the previous checkpoint's header; each of
// these steps runs on every member at once and is flushed everywhere before
// the next starts. The state includes every staged operation, which is
// durable with it. Never changes the writable flag: each caller decides.
// Throws Error(MetadataFull) for checkpoint encoding limits ("v4 checkpoint
// metadata area is full", ...) before writing anything, and device failures.
void write_checkpoint(Pool& pool);

}  // namespace teskar
