#pragma once
// The comparison of all members: membership, checkpoint probes and
// selection, journal scans and journal comparison. The same routine writes
// the pool report during an inspection and runs silently after a restore or
// a repair, so the two can never judge a pool differently.

#include <cstdint>
#include <vector>

#include "tools/check/checkpoint_probe.h"
#include "tools/check/journal_scan.h"
#include "tools/check/member_summary.h"
#include "tools/check/report.h"

namespace teskar::check {

struct PoolAnalysis {
  enum class Status { Clean, Interrupted };
  Status status = Status::Clean;
  std::vector<const MemberSummary*> by_index;  // the member of each index
  std::vector<JournalScan> scans;              // one per member index
  CheckpointProbe selected;                    // member 0's probe of the selected slot
  std::uint64_t common_records = 0;            // smallest record count
  std::uint64_t max_records = 0;               // largest record count
};

// Compares `members` (in supplied order; the first is the reference) and
// writes the report lines from "format:" through the journal lines to
// `report`. The result points into `members`, which must outlive it.
// Throws Corrupt "no readable members supplied", "member belongs to a
// different pool or manifest", "duplicate member index supplied", "required
// pool member is missing", "no common valid checkpoint across all members",
// "journal has a gap after record " + N (the sequence of the last record
// before a hole), "member journal contains a damaged record or marker",
// "journal copies differ by more than one final record", "journal copies
// disagree at record " + k, and the members' read failures.
PoolAnalysis analyse_pool(const std::vector<MemberSummary>& members, Report& report);

// The same analysis, writing nothing.
PoolAnalysis analyse_pool_silently(const std::vector<MemberSummary>& members);

}  // namespace teskar::check
