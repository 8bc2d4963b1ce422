#pragma once
// Comparing the version 7 journal copies of a pool's members: which records
// every member holds, whether the last commit was interrupted, and what
// makes the copies unusable together (docs/format-v7.md, "The pool's
// journal").

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/core/pool_member.h"
#include "lib/journal/group_scan.h"

namespace teskar {

struct GroupJournals {
  std::vector<GroupScan> scans;  // one per member, in the order given
  std::size_t common = 0;        // the records every member holds whole
  // The last commit reached some members and not others, or tore a member's
  // journal: its record, if any member holds it whole, is not applied.
  bool interrupted = false;
};

// Scans every member's copy of the area and compares them.
// Throws Error(Corrupted) with "journal contains a damaged record" when a
// member's journal is damaged before its end, "journal copies have
// different histories" when one member holds two or more records more than
// another, and "journal copies disagree" when two members hold different
// records at the same place; and the devices' read failures.
GroupJournals compare_group_journals(const std::vector<PoolMember*>& members, std::uint64_t area_start,
                                     std::uint64_t area_size, std::uint64_t first_sequence);

// The member offset right after record `k` of `scan` (k below its count).
std::uint64_t offset_after_record(const GroupScan& scan, std::size_t k);

}  // namespace teskar
