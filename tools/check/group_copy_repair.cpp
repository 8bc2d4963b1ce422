#include "tools/check/group_copy_repair.h"

#include <algorithm>
#include <string>

#include "lib/journal/group_journals.h"
#include "lib/journal/group_scan.h"
#include "tools/check/group_journal.h"
#include "tools/check/report.h"

namespace teskar::check {
namespace {

using ByIndex = std::vector<const MemberSummary*>;

class GroupJournalPlanner {
 public:
  GroupJournalPlanner(const ByIndex& by_index, const JournalArea& area, CopyPlan& plan)
      : by_index_(by_index), area_(area), plan_(plan), overlays_(by_index.size()) {}

  // Every round heals at least one record on some member (it reads whole
  // afterwards, so that member's count grows), so the rounds end.
  void run() {
    while (plan_round()) {
    }
  }

 private:
  // Reads every journal as planned so far and plans the rewrites at the
  // first record that some member lacks. False when nothing more is to be
  // planned or the plan is refused.
  bool plan_round() {
    scan_all();
    std::size_t shortest = scans_.front().records.size();
    std::size_t longest = shortest;
    for (const GroupScan& scan : scans_) {
      shortest = std::min(shortest, scan.records.size());
      longest = std::max(longest, scan.records.size());
    }
    if (!copies_agree(longest)) return false;
    const std::size_t k = shortest;
    if (k == longest) {
      if (std::any_of(scans_.begin(), scans_.end(), [](const GroupScan& s) { return s.end == GroupScan::End::Damaged; })) {
        plan_.refusal = "journal record " + std::to_string(k) + " is damaged on every member";
      }
      return false;
    }
    return plan_record(k, longest);
  }

  // Plans record `k` on the members that end there; some member holds it.
  bool plan_record(std::size_t k, std::size_t longest) {
    std::size_t source = 0;
    while (scans_[source].records.size() <= k) ++source;
    const bool goes_on = longest > k + 1;
    bool planned = false;
    for (std::size_t i = 0; i < scans_.size(); ++i) {
      if (scans_[i].records.size() != k) continue;
      if (scans_[i].end == GroupScan::End::Damaged) {
        rewrite_record(i, source, k);
        planned = true;
      } else if (goes_on) {
        // It ends while others hold two or more records more: an older copy
        // of itself, whose missing records describe data it never received.
        plan_.refusal = behind_line(i, k, longest);
        return false;
      } else if (scans_[i].end == GroupScan::End::Tail && only_member_without(i, k)) {
        complete_record(i, source, k);
        planned = true;
      }
    }
    return planned;
  }

  void scan_all() {
    scans_.clear();
    for (std::size_t i = 0; i < by_index_.size(); ++i) {
      scans_.push_back(scan_group_area(by_index_[i]->member, area_, overlays_[i]));
    }
  }

  // Whole copies of one record are the same on every member that holds it.
  bool copies_agree(std::size_t longest) {
    for (std::size_t k = 0; k < longest; ++k) {
      const GroupRecord* first = nullptr;
      for (const GroupScan& scan : scans_) {
        if (scan.records.size() <= k) continue;
        if (first != nullptr && *first != scan.records[k]) {
          plan_.refusal = "journal record " + std::to_string(k) + " holds valid copies that differ";
          return false;
        }
        first = &scan.records[k];
      }
    }
    return true;
  }

  bool only_member_without(std::size_t target, std::size_t k) const {
    for (std::size_t i = 0; i < scans_.size(); ++i) {
      if (i != target && scans_[i].records.size() <= k) return false;
    }
    return true;
  }

  // The commit that is completed wrote an end marker behind its record; a
  // target that lacks the source's gets it first.
  void complete_record(std::size_t target, std::size_t source, std::size_t k) {
    const GroupScan& from = scans_[source];
    const std::uint64_t after = offset_after_record(from, k);
    if (from.records.size() == k + 1 && from.end == GroupScan::End::EndMarker &&
        read(target, after, kBlockSize) != read(source, after, kBlockSize)) {
      add("journal end marker " + std::to_string(k + 1), target, source, after, kBlockSize);
    }
    rewrite_record(target, source, k);
  }

  void rewrite_record(std::size_t target, std::size_t source, std::size_t k) {
    const GroupScan& from = scans_[source];
    const std::uint64_t at = from.offsets[k];
    add("journal record " + std::to_string(k), target, source, at, offset_after_record(from, k) - at);
  }

  // Plans the copy and lays it over the target for the next round.
  void add(const std::string& region, std::size_t target, std::size_t source, std::uint64_t at,
           std::uint64_t length) {
    plan_.rewrites.push_back({region, by_index_[target], by_index_[source], {{at, length, at}}});
    overlays_[target][at] = read(source, at, length);
  }

  Bytes read(std::size_t i, std::uint64_t at, std::uint64_t length) const {
    return read_overlaid(by_index_[i]->member, overlays_[i], at, length);
  }

  const ByIndex& by_index_;
  const JournalArea& area_;
  CopyPlan& plan_;
  std::vector<BlockOverlay> overlays_;  // the rewrites planned for each member
  std::vector<GroupScan> scans_;        // of the current round
};

}  // namespace

void plan_group_journal(const std::vector<const MemberSummary*>& by_index, const JournalArea& area, CopyPlan& plan) {
  GroupJournalPlanner(by_index, area, plan).run();
}

}  // namespace teskar::check
