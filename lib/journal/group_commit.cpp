#include "lib/journal/group_commit.h"

#include <vector>

#include "lib/core/error.h"
#include "lib/core/member_step.h"
#include "lib/journal/allocation.h"
#include "lib/journal/apply.h"
#include "lib/journal/commit.h"
#include "lib/journal/group_record.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// The last operation the calling thread staged: its pool and ticket.
struct OwnTicket {
  const Pool* pool = nullptr;
  std::uint64_t ticket = 0;
};
thread_local OwnTicket own_ticket;

// The blocks of `record` and the end marker after it, as one write.
Bytes with_end_marker(ConstByteSpan record, std::uint64_t next_sequence) {
  Bytes unit(record.begin(), record.end());
  const Bytes marker = encode_end_marker(next_sequence);
  unit.insert(unit.end(), marker.begin(), marker.end());
  return unit;
}

// Every member writes and flushes the record with its end marker at once.
void write_record_everywhere(Pool& pool, ConstByteSpan record, MemberWorkers& workers) {
  const Bytes unit = with_end_marker(record, pool.next_sequence + 1);
  MemberStep step;
  for (auto& member : pool.members) {
    step.write(*member, pool.journal_position, unit);
    step.flush(*member);
  }
  step.run(workers);
}

void release_all(Pool& pool, std::vector<ByteRange> MemberSpace::*kept) {
  for (std::size_t k = 0; k < pool.space.size(); ++k) {
    const std::vector<ByteRange> released = std::move(pool.space[k].*kept);
    (pool.space[k].*kept).clear();
    for (const ByteRange& r : released) release_range(pool, static_cast<std::uint8_t>(k), r.start, r.end - r.start);
  }
}

// A record that does not fit the epoch: the checkpoint holds the whole
// state instead, staged operations included.
bool checkpoint_instead(Pool& pool, std::uint64_t record_size) {
  if (journal_has_room(pool, record_size)) return false;
  write_checkpoint(pool);
  return true;
}

void fail_round(Pool& pool) {
  pool.writable = false;
  pool.round_in_flight = false;
  pool.round_done.notify_all();
}

// Everything staged becomes the batch being written: its operations leave
// the staged batch, and what they keep back moves to the in-flight sets.
// Returns the ticket of its last operation.
std::uint64_t hand_over_batch(Pool& pool) {
  pool.staged.clear();
  for (MemberSpace& space : pool.space) {
    space.released_in_flight = std::move(space.released_ahead);
    space.released_ahead.clear();
    space.groups_in_flight = std::move(space.groups_ahead);
    space.groups_ahead.clear();
  }
  return pool.staged_count;
}

// The batch's record of `record_size` bytes is durable on every member:
// what it kept back is free, its position and sequence are passed, and the
// callers waiting for it are woken.
void finish_batch(Pool& pool, std::uint64_t record_size, std::uint64_t through) {
  for (MemberSpace& space : pool.space) {
    space.groups_moved_durably.insert(space.groups_in_flight.begin(), space.groups_in_flight.end());
    space.groups_in_flight.clear();
  }
  release_all(pool, &MemberSpace::released_in_flight);
  pool.journal_position += record_size;
  pool.next_sequence += 1;
  pool.durable_count = through;
  pool.round_done.notify_all();
}

// Writes everything staged as one record, with the pool's lock held (the
// caller's) or, for a round, released while the members write. Any failure
// leaves the pool read-only.
void commit_batch(Pool& pool, bool as_round) {
  require_writable(pool);
  const Bytes record = encode_group_record(pool.next_sequence, pool.staged.operations());
  if (checkpoint_instead(pool, record.size())) return;
  const std::uint64_t through = hand_over_batch(pool);
  if (!as_round) {
    write_record_everywhere(pool, record, pool.workers);
  } else {
    pool.round_in_flight = true;
    pool.lock.unlock();
    try {
      write_record_everywhere(pool, record, pool.round_workers);
    } catch (...) {
      pool.lock.lock();
      throw;
    }
    pool.lock.lock();
    pool.round_in_flight = false;
  }
  finish_batch(pool, record.size(), through);
}

}  // namespace

std::uint64_t stage_operation(Pool& pool, ConstByteSpan payload) {
  require_writable(pool);
  if (!pool.staged.fits_with(payload.size())) {
    if (pool.staged.empty()) throw Error(ErrorCode::MetadataFull, "journal record exceeds 256 blocks");
    commit_staged(pool);
  }
  pool.applying_ahead = true;
  try {
    apply_operation(pool, payload);
  } catch (...) {
    pool.applying_ahead = false;
    pool.writable = false;
    throw;
  }
  pool.applying_ahead = false;
  pool.staged.add(payload);
  own_ticket = {&pool, ++pool.staged_count};
  return own_ticket.ticket;
}

void commit_staged(Pool& pool) {
  wait_for_round(pool);
  if (pool.staged.empty()) return;
  try {
    commit_batch(pool, false);
  } catch (...) {
    fail_round(pool);
    throw;
  }
}

void wait_until_durable(Pool& pool, std::uint64_t ticket) {
  while (pool.durable_count < ticket) {
    require_writable(pool);
    if (pool.round_in_flight) {
      pool.round_done.wait(pool.lock);
      continue;
    }
    try {
      commit_batch(pool, true);
    } catch (...) {
      fail_round(pool);
      throw;
    }
  }
}

void wait_for_own_changes(Pool& pool) {
  if (own_ticket.pool != &pool) return;
  std::lock_guard guard(pool.lock);
  wait_until_durable(pool, own_ticket.ticket);
}

// A staged batch that could not take an operation of the library's largest
// size takes no further namespace operation while a round is in flight.
ChangeLock::ChangeLock(Pool& pool) : pool_(pool) {
  pool.lock.lock();
  if (!pool.geometry->group_journal) return;
  while (pool.round_in_flight && !pool.staged.fits_with(kLargestLibraryOperation)) pool.round_done.wait(pool.lock);
}

ChangeLock::~ChangeLock() { pool_.lock.unlock(); }

void refuse_during_round(const Pool& pool) {
  if (pool.round_in_flight) throw RoundInFlight{};
}

void make_room_to_stage(Pool& pool, std::size_t size) {
  if (pool.staged.empty() || pool.staged.fits_with(size)) return;
  refuse_during_round(pool);
  commit_staged(pool);
}

void wait_for_round(Pool& pool) {
  while (pool.round_in_flight) pool.round_done.wait(pool.lock);
}

void forget_staged(Pool& pool) {
  pool.staged.clear();
  for (MemberSpace& space : pool.space) {
    space.released_ahead.clear();
    space.groups_ahead.clear();
  }
  pool.durable_count = pool.staged_count;
  pool.round_done.notify_all();
}

bool group_in_flight(const Pool& pool, std::uint8_t member, std::uint64_t group) {
  return pool.round_in_flight && pool.space[member].groups_in_flight.contains(group);
}

}  // namespace teskar
