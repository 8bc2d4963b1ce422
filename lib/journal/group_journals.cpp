/*
 * Scans each member's journal area and checks the copies against one another. A damaged scan, a
 * gap of two records or more, or different records at the same place makes them unusable together.
 * Otherwise it reports how many records every member holds and whether the last commit is
 * unfinished, either because a member is one record ahead or because a scan ended in a torn tail.
 */
#include "lib/journal/group_journals.h"

#include <algorithm>

#include "lib/core/error.h"

namespace teskar {
namespace {

[[noreturn]] void corrupted(const char* message) { throw Error(ErrorCode::Corrupted, message); }

// Compares index by index among the members that reach that index. A member one record ahead is
// thus checked against any other member holding the same extra record.
void check_records_agree(const std::vector<GroupScan>& scans, std::size_t longest) {
  for (std::size_t k = 0; k < longest; ++k) {
    const GroupRecord* previous = nullptr;
    for (const GroupScan& scan : scans) {
      if (scan.records.size() <= k) continue;
      if (previous && *previous != scan.records[k]) corrupted("journal copies disagree");
      previous = &scan.records[k];
    }
  }
}

}  // namespace

GroupJournals compare_group_journals(const std::vector<PoolMember*>& members, std::uint64_t area_start,
                                     std::uint64_t area_size, std::uint64_t first_sequence) {
  GroupJournals journals;
  for (PoolMember* member : members) {
    journals.scans.push_back(scan_group_journal(*member, area_start, area_size, first_sequence));
  }
  std::size_t shortest = journals.scans.front().records.size();
  std::size_t longest = shortest;
  for (const GroupScan& scan : journals.scans) {
    if (scan.end == GroupScan::End::Damaged) corrupted("journal contains a damaged record");
    shortest = std::min(shortest, scan.records.size());
    longest = std::max(longest, scan.records.size());
  }
  // For example, counts 5, 4 and 5 give common 4 and interrupted; counts 6 and 4 throw.
  if (longest - shortest >= 2) corrupted("journal copies have different histories");
  check_records_agree(journals.scans, longest);
  journals.common = shortest;
  journals.interrupted = longest != shortest;
  for (const GroupScan& scan : journals.scans) {
    if (scan.end == GroupScan::End::Tail) journals.interrupted = true;
  }
  return journals;
}

std::uint64_t offset_after_record(const GroupScan& scan, std::size_t k) {
  return k + 1 < scan.records.size() ? scan.offsets[k + 1] : scan.stop;
}

}  // namespace teskar
