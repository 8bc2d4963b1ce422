#pragma once
// The comparison of all members: membership, checkpoint probes and
// selection, journal scans and journal comparison. The same routine writes
// the pool report during an inspection and runs silently after a restore or
// a repair, so the two can never judge a pool differently.

#include <cstdint>
#include <vector>

#include "lib/journal/group_scan.h"
#include "tools/check/checkpoint_probe.h"
#include "tools/check/journal_area.h"
#include "tools/check/journal_scan.h"
#include "tools/check/member_summary.h"
#include "tools/check/report.h"

namespace teskar::check {

struct PoolAnalysis {
  enum class Status { Clean, Interrupted };
  Status status = Status::Clean;
  std::vector<const MemberSummary*> by_index;  // the member of each index
  std::vector<JournalScan> scans;              // one per member index
  std::vector<GroupScan> group_scans;          // with group records (version 7): each member's records, by index
  CheckpointProbe selected;                    // member 0's probe of the selected slot (versions 4 to 7)
  JournalArea area;                            // the journal the scans read
  std::uint64_t common_records = 0;            // smallest record count
  std::uint64_t max_records = 0;               // largest record count
  // Some member's block at position `common_records` fails the record check:
  // the uncertain final commit was cut off while it was being written there.
  bool torn_final_block = false;
};

// Whether `scan` stopped at a block that the last commit may have been
// writing when it was cut off: one that fails the record check at position
// `common` (the first not every member holds), with no record after it on
// this member and none beyond the next position on any member (`max`, the
// largest record count). Such a block is the uncertain final commit, like a
// record that only some members hold, and no damage. With group records the
// commit writes its record and its end marker together, so the tail may
// follow the extra record too.
bool is_torn_final_block(const JournalScan& scan, std::uint64_t common, std::uint64_t max);

// The members (by index) whose journal ends cleanly, with no record after
// its end, at least two records before `max`, the largest record count: a
// member restored from an older copy of itself. Records are durable on every
// member before the next is written, so no crash leaves a member so far
// behind; and its missing records describe data that it never received.
// With group records a member that ends at a tail so far behind is one too:
// a record it lost later would be followed by its own later records.
std::vector<std::size_t> members_behind(const std::vector<JournalScan>& scans, std::uint64_t max);

// The member offset where record position `k` (at most the common record
// count) begins: one block per record up to version 6, after the records
// every member holds alike with group records.
std::uint64_t position_offset(const PoolAnalysis& a, std::uint64_t k);

// Whether `m` is a member of the pool that `reference` belongs to: the same
// format version, pool, manifest, member count and features, and an index
// inside it.
bool same_pool(const MemberSummary& m, const MemberSummary& reference);

// Compares `members` (in supplied order; the first is the reference) and
// writes the report lines from "format:" through the journal lines to
// `report`. The result points into `members`, which must outlive it.
// Throws Corrupt "no readable members supplied", "member belongs to a
// different pool or manifest", "duplicate member index supplied", "required
// pool member is missing", "no common valid checkpoint across all members",
// "journal has a gap after record " + N (the sequence of the last record
// before a hole), "member journal contains a damaged record or marker" (a
// block failing its checks anywhere but where the uncertain final commit
// was being written), "journal copies differ by more than one final record"
// (after a line for each member that is behind), "journal copies
// disagree at record " + k, and the members' read failures.
PoolAnalysis analyse_pool(const std::vector<MemberSummary>& members, Report& report);

// The same analysis, writing nothing.
PoolAnalysis analyse_pool_silently(const std::vector<MemberSummary>& members);

}  // namespace teskar::check
