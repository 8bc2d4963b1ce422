/*
 * Rebuilds a legacy pool's state from its single journal area. Each member is scanned from
 * sequence 1, a gap on any member refuses the open, and then only the records all members hold
 * identically are replayed from member 0's copy. Divergence past them only flags the pool.
 */
#include "lib/journal/legacy_replay.h"

#include <algorithm>
#include <vector>

#include "lib/journal/apply.h"
#include "lib/journal/journal_scan.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

constexpr std::uint64_t kFirstSequence = 1;

// The number of leading record positions at which every member's record
// unit equals member 0's.
std::size_t common_records(const std::vector<JournalScan>& scans) {
  // Requires at least one scan. For example, record counts 5, 3 and 4 give 3 positions to compare.
  std::size_t shortest = scans[0].records.size();
  for (const JournalScan& scan : scans) shortest = std::min(shortest, scan.records.size());
  for (std::size_t k = 0; k < shortest; ++k) {
    for (const JournalScan& scan : scans) {
      if (scan.records[k].unit != scans[0].records[k].unit) return k;
    }
  }
  return shortest;
}

// This is also true when member 0 itself holds more records than the others.
bool copies_diverge(const std::vector<JournalScan>& scans, std::size_t common) {
  return std::any_of(scans.begin(), scans.end(),
                     [&](const JournalScan& scan) { return scan.damaged || scan.records.size() > common; });
}

}  // namespace

void replay_legacy_journal(Pool& pool) {
  const PoolGeometry& g = *pool.geometry;
  // Space, position and sequence are reset first because replay accumulates on them.
  pool.space.assign(pool.member_count(), MemberSpace{});
  for (MemberSpace& s : pool.space) s.data_tail = g.data_start;
  pool.journal_position = g.journal_offset;
  pool.next_sequence = kFirstSequence;
  std::vector<JournalScan> scans;
  for (auto& member : pool.members) {
    scans.push_back(scan_journal(*member, g, g.journal_offset, g.journal_size, kFirstSequence));
  }
  for (const JournalScan& scan : scans) {
    // Every member is checked before comparing, so one member's gap refuses the open even when the
    // others are intact.
    if (scan.gap) refuse_journal_gap(kFirstSequence + scan.records.size());
  }
  const std::size_t common = common_records(scans);
  if (copies_diverge(scans, common)) {
    pool.incomplete_final_commit = true;
    if (g.version >= 2) pool.writable = false;
  }
  for (std::size_t k = 0; k < common; ++k) {
    const JournalRecord& record = scans[0].records[k];
    apply_operation(pool, record.payload());
    // Afterwards the position sits right after the last common record, where a version 1 pool's
    // next commit overwrites the rest.
    pool.journal_position += record.unit.size();
    pool.next_sequence += 1;
  }
}

}  // namespace teskar
