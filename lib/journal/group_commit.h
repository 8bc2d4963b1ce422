#pragma once
// Version 7's group commit: operations are applied to the pool's state as
// they come (staged) and made durable together, one record and one
// write-and-flush round on every member for all of them.
//
// Invariants while operations are staged:
// - the durable state (checkpoint and journal) stays whole whatever becomes
//   of them: the blocks they release stay taken and the checksum pages they
//   write are rewritten in place, never the page the durable state names
//   (MemberSpace::released_ahead, groups_ahead);
// - the staged operations always fit one record, so they become durable all
//   together or not at all;
// - a round in flight (wait_until_durable) writes with the pool's lock
//   released; everything that writes the journal or a checkpoint, or a page
//   of a group the round's batch wrote, waits for the round first.
// Call everything here with the pool's mutex held.

#include <cstdint>
#include <cstddef>

#include "lib/core/coding.h"

namespace teskar {

struct Pool;

// Applies `payload` to the pool's state now and keeps it for the next
// record. The data blocks a write names must be durable already. When the
// staged operations and this one would not fit one record, the staged ones
// are committed first. Returns the operation's ticket (Pool::staged_count
// after it), which wait_until_durable takes.
// Throws Error(MetadataFull, "journal record exceeds 256 blocks") for an
// operation no record holds and the writable check's errors, leaving the
// pool as it was; an operation that fails to apply turns the pool read-only
// (it may have changed part of the state) and is not staged.
std::uint64_t stage_operation(Pool& pool, ConstByteSpan payload);

// Makes every staged operation durable at once, with the lock held: one
// record with all of them and the end marker after it, written and flushed
// on every member, or a checkpoint of the whole state when the epoch has no
// room for the record. Waits for a round in flight first. Does nothing when
// nothing is staged. Any failure turns the pool read-only.
void commit_staged(Pool& pool);

// Returns once the operation of `ticket` is durable. When no round is in
// flight, the caller leads one: it takes every operation staged so far as
// the batch, releases the pool's lock while the record is written and
// flushed (others stage the next batch meanwhile), and wakes every caller
// the round served. Otherwise it waits for the round in flight and, if its
// operation was not in it, leads or joins the next.
// Throws Error(PoolReadOnly, ...) when a round failed (the pool is then
// read-only) and the failure of the round it led.
void wait_until_durable(Pool& pool, std::uint64_t ticket);

// Returns once every operation the calling thread staged in `pool` is
// durable (wait_until_durable with its last ticket); takes the pool's lock.
// For callers that stage through layers that do not return tickets.
void wait_for_own_changes(Pool& pool);

// Returns once no round is in flight.
void wait_for_round(Pool& pool);

// Thrown by a data change that needs a round in flight to end first (to
// write a checkpoint, a checksum page the round names, or a batch full
// before its own operation) before it has written or changed anything: its
// caller waits for the round (wait_for_round) and starts the change again
// from its checks. Data changes thus never wait halfway, where another
// caller could take the blocks they had chosen.
struct RoundInFlight {};

// Throws RoundInFlight while a round is in flight.
void refuse_during_round(const Pool& pool);

// An upper bound of the operations the library encodes (paths of at most
// 1024 bytes, at most 64 extents and 255 page updates).
inline constexpr std::size_t kLargestLibraryOperation = 128 * 1024;

// Makes sure an operation of `size` bytes can be staged without waiting:
// commits the staged batch now when it could not take it, or throws
// RoundInFlight when a round in flight would have to end first.
void make_room_to_stage(Pool& pool, std::size_t size);

// The pool's lock for a call that changes the pool. Once it is held, a
// namespace change can check the state and stage its operation without
// waiting again, so that nothing it checked changes before it stages: it
// waits for a round in flight only while the staged batch could not take
// another operation. A data change meets rounds in flight as RoundInFlight.
class ChangeLock {
 public:
  explicit ChangeLock(Pool& pool);
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  Pool& pool_;
};

// For a checkpoint that has just made the whole state durable: nothing is
// staged any more and nothing is kept back for staged operations.
void forget_staged(Pool& pool);

// Whether a round in flight wrote the current page of `group` on `member`,
// which a write must not touch before the round ends.
bool group_in_flight(const Pool& pool, std::uint8_t member, std::uint64_t group);

}  // namespace teskar
