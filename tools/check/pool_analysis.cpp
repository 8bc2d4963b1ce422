#include "tools/check/pool_analysis.h"

#include <algorithm>
#include <array>

#include "lib/layout/geometry.h"
#include "tools/check/corrupt.h"
#include "tools/check/group_journal.h"

namespace teskar::check {
namespace {

using Probes = std::vector<std::array<CheckpointProbe, 2>>;  // by member index, then slot

std::vector<const MemberSummary*> place_members(const std::vector<MemberSummary>& members, Report& report) {
  if (members.empty()) throw Corrupt("no readable members supplied");
  const MemberSummary& reference = members.front();
  report.line("format: v" + std::to_string(reference.version));
  report.line("pool_id: " + hex_identity(reference.pool_id));
  report.line("members: " + std::to_string(members.size()) + "/" + std::to_string(reference.count));
  std::vector<const MemberSummary*> by_index(reference.count, nullptr);
  for (const MemberSummary& m : members) {
    if (!same_pool(m, reference)) throw Corrupt("member belongs to a different pool or manifest");
    if (by_index[m.index] != nullptr) throw Corrupt("duplicate member index supplied");
    by_index[m.index] = &m;
    report.line(member_line(m));
  }
  const auto missing = std::find(by_index.begin(), by_index.end(), nullptr);
  if (missing != by_index.end()) {
    const auto index = static_cast<std::size_t>(missing - by_index.begin());
    report.line(missing_line(index, reference.manifest[index].identity));
    throw HealableCorrupt("required pool member is missing", kMissingMemberAction);
  }
  return by_index;
}

Probes probe_all(const std::vector<const MemberSummary*>& by_index, Report& report) {
  Probes probes(by_index.size());
  for (std::size_t i = 0; i < by_index.size(); ++i) {
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      probes[i][slot] = probe_checkpoint(by_index[i]->member, slot, by_index[i]->version, by_index[i]->count);
      report.line(checkpoint_line(i, slot, probes[i][slot]));
    }
  }
  return probes;
}

bool slot_is_common(const std::vector<const MemberSummary*>& by_index, const Probes& probes, std::uint32_t slot) {
  const CheckpointProbe& first = probes[0][slot];
  if (!first.valid()) return false;
  for (std::size_t i = 1; i < by_index.size(); ++i) {
    const CheckpointProbe& p = probes[i][slot];
    if (!p.valid() || !same_checkpoint(p, first)) return false;
    if (!payloads_equal(by_index[0]->member, by_index[i]->member, slot, first.payload_length)) return false;
  }
  return true;
}

CheckpointProbe select_checkpoint(const std::vector<const MemberSummary*>& by_index, const Probes& probes) {
  const bool common[2] = {slot_is_common(by_index, probes, 0), slot_is_common(by_index, probes, 1)};
  if (common[0] && common[1]) {
    return probes[0][1].generation > probes[0][0].generation ? probes[0][1] : probes[0][0];
  }
  if (common[0]) return probes[0][0];
  if (common[1]) return probes[0][1];
  throw Corrupt("no common valid checkpoint across all members");
}

// One member's journal: read by blocks up to version 6, by records with
// group records (whose scans are kept for the comparison and the repair).
JournalScan scan_member(const MemberSummary& m, PoolAnalysis& a) {
  if (!has_group_records(m.version)) return scan_journal(m.member, a.area, m.version);
  a.group_scans.push_back(scan_group_area(m.member, a.area));
  return summarise_group_scan(a.group_scans.back(), a.area);
}

std::vector<JournalScan> scan_all(PoolAnalysis& a, Report& report) {
  const std::vector<const MemberSummary*>& by_index = a.by_index;
  const JournalArea& area = a.area;
  std::vector<JournalScan> scans;
  for (std::size_t i = 0; i < by_index.size(); ++i) {
    scans.push_back(scan_member(*by_index[i], a));
    report.line(journal_line(i, scans.back()));
    if (scans.back().gap) {
      // The records after the hole were committed; reading the journal as
      // ending at the hole would drop them.
      throw Corrupt("journal has a gap after record " + std::to_string(area.first_sequence + scans.back().records - 1));
    }
    // A full area or an overflowing sequence is never a cut-off commit; a
    // block failing its checks is judged once every member is scanned.
    if (!scans.back().end_found && !scans.back().failed_block) {
      throw Corrupt("member journal contains a damaged record or marker");
    }
  }
  return scans;
}

void count_records(PoolAnalysis& a) {
  a.common_records = a.area.blocks;
  for (const JournalScan& scan : a.scans) {
    a.common_records = std::min(a.common_records, scan.records);
    a.max_records = std::max(a.max_records, scan.records);
  }
}

// A scan that did not end cleanly is acceptable only as the block the last
// commit was writing when it was cut off: right where the common records
// end, with no member holding more than one record beyond them.
void require_clean_ends(PoolAnalysis& a) {
  for (const JournalScan& scan : a.scans) {
    if (scan.end_found) continue;
    // A tail two or more records short is a member behind, which the
    // comparison names.
    if (scan.tail && a.max_records - a.common_records > 1) continue;
    if (!is_torn_final_block(scan, a.common_records, a.max_records)) {
      throw Corrupt("member journal contains a damaged record or marker");
    }
    a.torn_final_block = true;
  }
}

// A member whose journal ends cleanly two or more records before the others
// is an older copy of itself: reported, for it is not damage that a copy
// could heal.
void report_members_behind(const PoolAnalysis& a, Report& report) {
  for (std::size_t i : members_behind(a.scans, a.max_records)) {
    report.line(behind_line(i, a.scans[i].records, a.max_records));
  }
}

// Group records are compared whole: equal records have equal bytes, for a
// record's encoding follows from its sequence and operations.
void compare_group_records(const PoolAnalysis& a) {
  for (std::uint64_t k = 0; k < a.max_records; ++k) {
    const GroupRecord* previous = nullptr;
    for (const GroupScan& scan : a.group_scans) {
      if (scan.records.size() <= k) continue;
      if (previous != nullptr && *previous != scan.records[k]) {
        throw Corrupt("journal copies disagree at record " + std::to_string(k));
      }
      previous = &scan.records[k];
    }
  }
}

// Every record position must hold the same bytes on all members that have a
// record there.
void compare_journals(PoolAnalysis& a, Report& report) {
  if (a.max_records - a.common_records > 1) {
    report_members_behind(a, report);
    throw Corrupt("journal copies differ by more than one final record");
  }
  if (!a.group_scans.empty()) return compare_group_records(a);
  Bytes previous(kBlockSize), current(kBlockSize);
  for (std::uint64_t k = 0; k < a.max_records; ++k) {
    bool have_previous = false;
    for (std::size_t i = 0; i < a.by_index.size(); ++i) {
      if (a.scans[i].records <= k) continue;
      a.by_index[i]->member.read(a.area.offset(k), current);
      if (have_previous && current != previous) throw Corrupt("journal copies disagree at record " + std::to_string(k));
      std::swap(previous, current);
      have_previous = true;
    }
  }
}

}  // namespace

bool same_pool(const MemberSummary& m, const MemberSummary& reference) {
  return m.version == reference.version && m.pool_id == reference.pool_id && m.manifest == reference.manifest &&
         m.count == reference.count && m.index < reference.count && m.features == reference.features;
}

bool is_torn_final_block(const JournalScan& scan, std::uint64_t common, std::uint64_t max) {
  return scan.failed_block && !scan.gap && (scan.records == common || scan.tail) && max - common <= 1;
}

std::vector<std::size_t> members_behind(const std::vector<JournalScan>& scans, std::uint64_t max) {
  std::vector<std::size_t> behind;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const bool ends = scans[i].end_found || scans[i].tail;
    if (ends && !scans[i].gap && scans[i].records + 1 < max) behind.push_back(i);
  }
  return behind;
}

PoolAnalysis analyse_pool(const std::vector<MemberSummary>& members, Report& report) {
  PoolAnalysis a;
  a.by_index = place_members(members, report);
  if (has_single_journal_area(a.by_index.front()->version)) {
    a.area = single_area(a.by_index.front()->version);
  } else {
    const Probes probes = probe_all(a.by_index, report);
    a.selected = select_checkpoint(a.by_index, probes);
    a.area = epoch_area(a.selected.epoch, a.selected.next_sequence);
  }
  a.scans = scan_all(a, report);
  count_records(a);
  require_clean_ends(a);
  compare_journals(a, report);
  const bool interrupted = a.max_records != a.common_records || a.torn_final_block;
  a.status = interrupted ? PoolAnalysis::Status::Interrupted : PoolAnalysis::Status::Clean;
  return a;
}

std::uint64_t position_offset(const PoolAnalysis& a, std::uint64_t k) {
  if (a.group_scans.empty()) return a.area.offset(k);
  return offset_after_records(a.group_scans.front(), a.area, k);
}

PoolAnalysis analyse_pool_silently(const std::vector<MemberSummary>& members) {
  Report silent = Report::silent();
  return analyse_pool(members, silent);
}

}  // namespace teskar::check
