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

// A staged batch with less room than this left takes no further namespace
// operation while a round is in flight.
constexpr std::size_t kOperationHeadroom = kLargestLibraryOperation;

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

std::vector<std::size_t> staged_sizes(const Pool& pool) {
  std::vector<std::size_t> sizes;
  for (const Bytes& op : pool.staged) sizes.push_back(op.size());
  return sizes;
}

void release_all(Pool& pool, std::vector<ByteRange> MemberSpace::*kept) {
  for (std::size_t k = 0; k < pool.space.size(); ++k) {
    const std::vector<ByteRange> released = std::move(pool.space[k].*kept);
    (pool.space[k].*kept).clear();
    for (const ByteRange& r : released) release_range(pool, static_cast<std::uint8_t>(k), r.start, r.end - r.start);
  }
}

// The batch's record is durable: what it kept back is free, its position
// and sequence are passed.
void advance_past(Pool& pool, std::uint64_t record_size, std::uint64_t through) {
  pool.journal_position += record_size;
  pool.next_sequence += 1;
  pool.durable_count = through;
  pool.round_done.notify_all();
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

// Leads one round for everything staged; the lock is held on entry and on
// return, and released while the record is written.
void lead_round(Pool& pool) {
  require_writable(pool);
  const Bytes record = encode_group_record(pool.next_sequence, pool.staged);
  if (checkpoint_instead(pool, record.size())) return;
  const std::uint64_t through = pool.staged_count;
  pool.staged.clear();
  for (MemberSpace& space : pool.space) {
    space.released_in_flight = std::move(space.released_ahead);
    space.released_ahead.clear();
    space.groups_in_flight = std::move(space.groups_ahead);
    space.groups_ahead.clear();
  }
  pool.round_in_flight = true;
  pool.lock.unlock();
  try {
    write_record_everywhere(pool, record, pool.round_workers);
  } catch (...) {
    pool.lock.lock();
    fail_round(pool);
    throw;
  }
  pool.lock.lock();
  pool.round_in_flight = false;
  for (MemberSpace& space : pool.space) space.groups_in_flight.clear();
  release_all(pool, &MemberSpace::released_in_flight);
  advance_past(pool, record.size(), through);
}

}  // namespace

std::uint64_t stage_operation(Pool& pool, ConstByteSpan payload) {
  require_writable(pool);
  std::vector<std::size_t> sizes = staged_sizes(pool);
  sizes.push_back(payload.size());
  if (!fits_one_record(sizes)) {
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
  pool.staged.emplace_back(payload.begin(), payload.end());
  own_ticket = {&pool, ++pool.staged_count};
  return own_ticket.ticket;
}

void commit_staged(Pool& pool) {
  wait_for_round(pool);
  if (pool.staged.empty()) return;
  try {
    require_writable(pool);
    const Bytes record = encode_group_record(pool.next_sequence, pool.staged);
    if (checkpoint_instead(pool, record.size())) return;
    write_record_everywhere(pool, record, pool.workers);
    const std::uint64_t through = pool.staged_count;
    pool.staged.clear();
    for (MemberSpace& space : pool.space) space.groups_ahead.clear();
    release_all(pool, &MemberSpace::released_ahead);
    advance_past(pool, record.size(), through);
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
      lead_round(pool);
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

ChangeLock::ChangeLock(Pool& pool) : pool_(pool) {
  pool.lock.lock();
  if (!pool.geometry->group_journal) return;
  const auto full = [&] {
    std::vector<std::size_t> sizes = staged_sizes(pool);
    sizes.push_back(kOperationHeadroom);
    return !fits_one_record(sizes);
  };
  while (pool.round_in_flight && full()) pool.round_done.wait(pool.lock);
}

void refuse_during_round(const Pool& pool) {
  if (pool.round_in_flight) throw RoundInFlight{};
}

void make_room_to_stage(Pool& pool, std::size_t size) {
  std::vector<std::size_t> sizes = staged_sizes(pool);
  sizes.push_back(size);
  if (pool.staged.empty() || fits_one_record(sizes)) return;
  refuse_during_round(pool);
  commit_staged(pool);
}

ChangeLock::~ChangeLock() { pool_.lock.unlock(); }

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
