#include "lib/journal/recovery.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/files/data_checksums.h"
#include "lib/journal/allocation.h"
#include "lib/journal/apply.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/group_journals.h"
#include "lib/journal/journal_scan.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

[[noreturn]] void corrupted(const char* message) { throw Error(ErrorCode::Corrupted, message); }

// The members whose copies recovery reads, in index order: every member,
// except the stand-ins of a degraded open, whose metadata the others carry.
std::vector<PoolMember*> present_members(Pool& pool) {
  std::vector<PoolMember*> present;
  for (auto& member : pool.members) {
    if (!member->missing) present.push_back(member.get());
  }
  return present;
}

// The first present member's checkpoint in `slot` when every present member
// holds the same one.
std::optional<Checkpoint> common_checkpoint(Pool& pool, std::uint32_t slot) {
  const std::vector<PoolMember*> present = present_members(pool);
  std::optional<Checkpoint> first = read_checkpoint_slot(*present[0], slot, *pool.geometry);
  if (!first) return std::nullopt;
  for (std::size_t k = 1; k < present.size(); ++k) {
    const std::optional<Checkpoint> other = read_checkpoint_slot(*present[k], slot, *pool.geometry);
    if (!other || *first != *other) return std::nullopt;
  }
  return first;
}

Checkpoint select_checkpoint(Pool& pool) {
  std::optional<Checkpoint> candidate = common_checkpoint(pool, 0);
  std::optional<Checkpoint> slot1 = common_checkpoint(pool, 1);
  if (slot1 && (!candidate || slot1->generation > candidate->generation)) candidate = std::move(slot1);
  if (!candidate) corrupted("v4 has no common valid checkpoint");
  return std::move(*candidate);
}

// A scan that stopped at a block failing its checks, right where the
// records common to every member end, with nothing after it: the last
// commit was cut off while that block was being written (a torn record or
// end marker). Damage anywhere else is damage.
bool is_torn_final_block(const JournalScan& scan, std::size_t min, std::size_t max) {
  return scan.damaged && !scan.gap && scan.records.size() == min && max - min <= 1;
}

// Scans every present member's journal epoch, then checks that the copies agree.
// Returns the scans; the records all members share are replayed by the caller.
// The final commit counts as interrupted when some members hold one record
// more than the others, or when some members' block at the first position
// not shared by all fails its checks while the rest hold one identical
// record there or end there.
std::vector<JournalScan> compare_journals(Pool& pool) {
  std::vector<JournalScan> scans;
  for (PoolMember* member : present_members(pool)) {
    scans.push_back(scan_journal(*member, *pool.geometry, pool.journal_position, kEpochJournalSize, pool.next_sequence));
  }
  std::size_t min = scans[0].records.size(), max = min;
  for (const JournalScan& scan : scans) {
    if (scan.gap) refuse_journal_gap(pool.next_sequence + scan.records.size());
    min = std::min(min, scan.records.size());
    max = std::max(max, scan.records.size());
  }
  bool torn = false;
  for (const JournalScan& scan : scans) {
    if (!scan.damaged) continue;
    if (!is_torn_final_block(scan, min, max)) corrupted("v4 journal contains a damaged record");
    torn = true;
  }
  if (max - min >= 2) corrupted("v4 journal copies have different histories");
  for (std::size_t k = 0; k < max; ++k) {
    const Bytes* previous = nullptr;
    for (const JournalScan& scan : scans) {
      if (scan.records.size() <= k) continue;
      if (previous && *previous != scan.records[k].unit) corrupted("v4 journal copies disagree");
      previous = &scan.records[k].unit;
    }
  }
  if (max != min || torn) {
    pool.writable = false;
    pool.incomplete_final_commit = true;
  }
  return scans;
}

// Replays the record found at member offset `offset`. A record whose
// checksum is right but whose fields no writer would have produced (a path
// that fails validation) is damage of that record, never bad input: its
// failure becomes Corrupted, naming the record.
void replay_record(Pool& pool, const JournalRecord& record, std::uint64_t offset) {
  try {
    apply_operation(pool, record.payload());
  } catch (const Error& e) {
    if (e.code() == ErrorCode::Corrupted || e.code() == ErrorCode::IoFailure) throw;
    throw Error(ErrorCode::Corrupted, "journal record at offset " + std::to_string(offset) + ": " + e.what());
  }
}

// Applies every operation of a version 7 record in order. A record whose
// checksum is right but that does not apply was never written so by a
// writer, which checks every operation first: it is damage, named with the
// record and the operation, and the open fails (nothing of it stays).
void replay_group_record(Pool& pool, const GroupRecord& record) {
  // The groups an operation of this record switched (apply_write).
  for (MemberSpace& space : pool.space) space.groups_ahead.clear();
  for (std::size_t k = 0; k < record.operations.size(); ++k) {
    try {
      apply_operation(pool, record.operations[k]);
    } catch (const Error& e) {
      if (e.code() == ErrorCode::IoFailure) throw;
      throw Error(ErrorCode::Corrupted, "journal contains a damaged record: record " +
                                            std::to_string(record.sequence) + ", operation " +
                                            std::to_string(k + 1) + ": " + e.what());
    }
  }
}

void replay_group_journals(Pool& pool) {
  const GroupJournals journals =
      compare_group_journals(present_members(pool), pool.journal_position, kEpochJournalSize, pool.next_sequence);
  const GroupScan& first = journals.scans.front();
  for (std::size_t k = 0; k < journals.common; ++k) {
    replay_group_record(pool, first.records[k]);
    pool.journal_position = offset_after_record(first, k);
    pool.next_sequence += 1;
  }
  for (MemberSpace& space : pool.space) space.groups_ahead.clear();
  if (journals.interrupted) {
    pool.writable = false;
    pool.incomplete_final_commit = true;
  }
}

// A crash during a checkpoint switch can leave the unused slot's header set
// on some members; a writable open erases it.
void finish_checkpoint_switch(Pool& pool) {
  const std::uint64_t offset = checkpoint_slot_offset(pool.generation % 2 == 1 ? 1 : 0);
  const Bytes zero_block(kBlockSize, 0);
  Bytes header(kBlockSize);
  for (PoolMember* member : present_members(pool)) {
    member->read(offset, header);
    if (header == zero_block) continue;
    member->traced_write(offset, zero_block);
    member->traced_flush();
  }
}

}  // namespace

void recover_pool(Pool& pool) {
  const PoolGeometry& g = *pool.geometry;
  pool.space.assign(pool.member_count(), MemberSpace{});
  for (MemberSpace& s : pool.space) s.data_tail = g.data_start;
  const Checkpoint checkpoint = select_checkpoint(pool);
  pool.generation = checkpoint.generation;
  pool.epoch = checkpoint.epoch;
  pool.next_sequence = checkpoint.next_sequence;
  load_checkpoint(pool, checkpoint.payload);
  if (g.tree) {
    snapshot_used_ranges(pool);
    remember_checkpoint_slots(pool);
  }
  pool.journal_position = journal_epoch_offset(g, pool.epoch);
  if (g.group_journal) {
    replay_group_journals(pool);
    if (pool.writable) finish_checkpoint_switch(pool);
    return;
  }
  const std::vector<JournalScan> scans = compare_journals(pool);
  std::size_t common = scans[0].records.size();
  for (const JournalScan& scan : scans) common = std::min(common, scan.records.size());
  for (std::size_t k = 0; k < common; ++k) {
    replay_record(pool, scans[0].records[k], pool.journal_position);
    pool.journal_position += kBlockSize;
    pool.next_sequence += 1;
  }
  if (pool.writable) finish_checkpoint_switch(pool);
}

}  // namespace teskar
