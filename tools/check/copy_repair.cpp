#include "tools/check/copy_repair.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lib/journal/checkpoint_format.h"
#include "lib/layout/geometry.h"
#include "tools/check/checkpoint_probe.h"
#include "tools/check/group_copy_repair.h"
#include "tools/check/group_journal.h"
#include "tools/check/journal_scan.h"
#include "tools/check/pool_analysis.h"
#include "tools/check/report.h"

namespace teskar::check {
namespace {

namespace cf = checkpoint_format;

using ByIndex = std::vector<const MemberSummary*>;
using Probes = std::vector<std::array<CheckpointProbe, 2>>;  // by member index, then slot


// The member of each index, or nothing when the members are not one
// complete pool (the analysis reports that).
ByIndex place(const std::vector<MemberSummary>& members) {
  if (members.empty()) return {};
  const MemberSummary& reference = members.front();
  ByIndex by_index(reference.count, nullptr);
  for (const MemberSummary& m : members) {
    if (!same_pool(m, reference) || by_index[m.index] != nullptr) return {};
    by_index[m.index] = &m;
  }
  if (std::find(by_index.begin(), by_index.end(), nullptr) != by_index.end()) return {};
  return by_index;
}

// A member with one valid header copy gets it written over the other: each
// member's copies are its own (they carry its index and identity).
void plan_headers(const ByIndex& by_index, CopyPlan& plan) {
  for (const MemberSummary* m : by_index) {
    if (m->header_copies == 2) continue;
    Bytes copy(kHeaderCopySize);
    m->member.read(0, copy);
    const bool first_valid = !header_copy_fault(copy, m->member.size());
    const std::uint64_t bad = first_valid ? kHeaderCopySize : 0;
    const std::uint64_t good = kHeaderCopySize - bad;
    plan.rewrites.push_back(
        {"header copy " + std::to_string(bad / kHeaderCopySize), m, m, {{bad, kHeaderCopySize, good}}});
  }
}

Probes probe_all(const ByIndex& by_index) {
  Probes probes(by_index.size());
  for (std::size_t i = 0; i < by_index.size(); ++i) {
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      probes[i][slot] = probe_checkpoint(by_index[i]->member, slot, by_index[i]->version, by_index[i]->count);
    }
  }
  return probes;
}

// The member indexes whose copy of `slot` is valid and those whose copy is
// invalid or absent, and whether every valid copy is the same.
struct SlotCopies {
  std::vector<std::size_t> valid, damaged;
  bool agree = true;
};

SlotCopies slot_copies(const ByIndex& by_index, const Probes& probes, std::uint32_t slot) {
  SlotCopies c;
  for (std::size_t i = 0; i < by_index.size(); ++i) {
    const CheckpointProbe& p = probes[i][slot];
    (p.valid() ? c.valid : c.damaged).push_back(i);
  }
  for (std::size_t i : c.valid) {
    const std::size_t first = c.valid.front();
    if (!same_checkpoint(probes[i][slot], probes[first][slot]) ||
        !payloads_equal(by_index[first]->member, by_index[i]->member, slot, probes[first][slot].payload_length)) {
      c.agree = false;
    }
  }
  return c;
}

bool is_common(const SlotCopies& c) { return c.damaged.empty() && c.agree; }

// The payload first, the header block last: the slot verifies only once
// both are whole again.
void add_slot_rewrites(const ByIndex& by_index, const SlotCopies& c, const CheckpointProbe& good, std::uint32_t slot,
                       CopyPlan& plan) {
  const MemberSummary* source = by_index[c.valid.front()];
  const std::uint64_t payload = (good.payload_length + kBlockSize - 1) / kBlockSize * kBlockSize;
  for (std::size_t i : c.damaged) {
    plan.rewrites.push_back({"checkpoint slot " + std::to_string(slot), by_index[i], source,
                             {{cf::payload_offset(slot), payload, cf::payload_offset(slot)},
                              {checkpoint_slot_offset(slot), kBlockSize, checkpoint_slot_offset(slot)}}});
  }
}

// Returns the checkpoint the journal is read with once the plan is written,
// or nothing when there is none. A slot is healed only while no slot is
// common: with a common slot, a slot valid on some members may be a
// checkpoint that was cut off, which recovery rightly ignores.
std::optional<CheckpointProbe> plan_checkpoint(const ByIndex& by_index, CopyPlan& plan) {
  const Probes probes = probe_all(by_index);
  const SlotCopies slots[2] = {slot_copies(by_index, probes, 0), slot_copies(by_index, probes, 1)};
  std::optional<CheckpointProbe> best;
  std::uint32_t best_slot = 0;
  for (std::uint32_t s = 0; s < 2; ++s) {
    if (!is_common(slots[s])) continue;
    if (!best || probes[0][s].generation > best->generation) best = probes[0][s], best_slot = s;
  }
  if (best) return best;
  for (std::uint32_t s = 0; s < 2; ++s) {
    const SlotCopies& c = slots[s];
    if (c.valid.empty()) continue;
    if (!c.agree) {
      plan.refusal = "checkpoint slot " + std::to_string(s) + " holds valid copies that differ";
      return std::nullopt;
    }
    const CheckpointProbe& p = probes[c.valid.front()][s];
    if (!best || p.generation > best->generation) best = p, best_slot = s;
  }
  if (!best) {
    plan.refusal = "no checkpoint has an intact copy on every member or a damaged one to heal";
    return std::nullopt;
  }
  add_slot_rewrites(by_index, slots[best_slot], *best, best_slot, plan);
  return best;
}

// What each member holds at one journal position.
struct Position {
  std::vector<Bytes> blocks;
  std::vector<std::size_t> valid;    // the record the position carries
  std::vector<std::size_t> ends;     // a zero block or a record of the area's earlier use: a clean end
  std::vector<std::size_t> damaged;  // a block failing the record check otherwise
};

Position read_position(const ByIndex& by_index, const JournalArea& area, std::uint64_t k) {
  Position p;
  for (std::size_t i = 0; i < by_index.size(); ++i) {
    p.blocks.emplace_back(kBlockSize);
    Bytes& block = p.blocks.back();
    by_index[i]->member.read(area.offset(k), block);
    const std::uint64_t sequence = area.first_sequence + k;
    const std::uint32_t version = by_index[i]->version;
    if (!record_fault(block, sequence, version)) {
      p.valid.push_back(i);
    } else if (ends_journal(block, area, sequence, version)) {
      p.ends.push_back(i);
    } else {
      p.damaged.push_back(i);
    }
  }
  return p;
}

bool contains(const std::vector<std::size_t>& set, std::size_t i) {
  return std::find(set.begin(), set.end(), i) != set.end();
}

// The walk over the journal positions that some member holds.
class JournalPlanner {
 public:
  JournalPlanner(const ByIndex& by_index, const JournalArea& area, CopyPlan& plan)
      : by_index_(by_index), area_(area), plan_(plan) {}

  void run() {
    for (std::uint64_t k = 0; k + 1 < area_.blocks; ++k) {
      const Position p = next_ ? std::move(*next_) : read_position(by_index_, area_, k);
      next_.reset();
      if (!plan_position(k, p)) return;
    }
  }

 private:
  // Record k + 1 on every member; read once, where it decides.
  const Position& next(std::uint64_t k) {
    if (!next_) next_ = read_position(by_index_, area_, k + 1);
    return *next_;
  }

  // Plans position `k`; false when the journal ends there or the plan is
  // refused.
  bool plan_position(std::uint64_t k, const Position& p) {
    const std::string region = "journal record " + std::to_string(k);
    if (p.valid.empty()) {
      if (!next(k).valid.empty()) plan_.refusal = region + " is damaged on every member";
      return false;
    }
    for (std::size_t i : p.valid) {
      if (p.blocks[i] != p.blocks[p.valid.front()]) {
        plan_.refusal = region + " holds valid copies that differ";
        return false;
      }
    }
    if (p.ends.empty() && p.damaged.empty()) return true;
    const bool goes_on = !next(k).valid.empty();
    // Damage at the last position is the uncertain final commit, completed
    // only where every other member holds the record (else
    // --repair-final-tail settles it).
    const bool complete = !goes_on && p.ends.empty();
    for (std::size_t i = 0; i < by_index_.size(); ++i) {
      if (contains(p.damaged, i) && (goes_on || complete)) {
        if (complete) complete_end_marker(i, p.valid.front(), k);
        rewrite(region, i, p.valid.front(), k);
      } else if (contains(p.ends, i) && contains(next(k).valid, i)) {
        // Its own journal goes on after a zero block: that block was lost.
        rewrite(region, i, p.valid.front(), k);
      } else if (contains(p.ends, i) && goes_on) {
        // It ends cleanly while others go on: an older copy of itself, whose
        // missing records describe data it never received.
        plan_.refusal = behind_line(i, k, records_held(k));
        return false;
      }
    }
    return goes_on;
  }

  // The largest record count, looked for from position `k` on.
  std::uint64_t records_held(std::uint64_t k) const {
    std::uint64_t held = k;
    for (const MemberSummary* m : by_index_) {
      held = std::max(held, scan_journal(m->member, area_, m->version).records);
    }
    return held;
  }

  // The commit that is completed wrote an end marker behind its record; a
  // target whose block there is not a clean end gets the source's, first,
  // so that the record never stands before a damaged block.
  void complete_end_marker(std::size_t target, std::size_t source, std::uint64_t k) {
    const Position& after = next(k);
    if (contains(after.ends, target) || !contains(after.ends, source)) return;
    const std::uint64_t at = area_.offset(k + 1);
    plan_.rewrites.push_back({"journal end marker " + std::to_string(k + 1), by_index_[target], by_index_[source],
                              {{at, kBlockSize, at}}});
  }

  void rewrite(const std::string& region, std::size_t target, std::size_t source, std::uint64_t k) {
    const std::uint64_t at = area_.offset(k);
    plan_.rewrites.push_back({region, by_index_[target], by_index_[source], {{at, kBlockSize, at}}});
  }

  const ByIndex& by_index_;
  const JournalArea& area_;
  CopyPlan& plan_;
  std::optional<Position> next_;  // position k + 1, when it was read for position k
};

// Walks the journal while some member holds the record of each position. A
// member's copy is rewritten only when its own block fails the record check
// or when it holds a later record (a hole): records are durable on every
// member before the next one is written.
void plan_journal(const ByIndex& by_index, const JournalArea& area, CopyPlan& plan) {
  JournalPlanner(by_index, area, plan).run();
}

bool exit_after_first_rewrite_requested() {
  const char* value = std::getenv(kExitAfterFirstRewriteVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// Copies block by block, each block durable before the next.
void rewrite_one(const CopyRewrite& r, CheckerMember& target) {
  Bytes block(kBlockSize);
  for (const CopyPiece& piece : r.pieces) {
    for (std::uint64_t done = 0; done < piece.length; done += kBlockSize) {
      r.source->member.read(piece.source_offset + done, block);
      target.write_block(piece.offset + done, block);
    }
  }
}

}  // namespace

CopyPlan plan_copy_rewrites(const std::vector<MemberSummary>& members) {
  CopyPlan plan;
  const ByIndex by_index = place(members);
  if (by_index.empty()) return plan;
  plan_headers(by_index, plan);
  const std::uint32_t version = by_index.front()->version;
  if (has_single_journal_area(version)) {
    plan_journal(by_index, single_area(version), plan);
  } else {
    const std::optional<CheckpointProbe> checkpoint = plan_checkpoint(by_index, plan);
    if (checkpoint && plan.refusal.empty()) {
      const JournalArea area = epoch_area(checkpoint->epoch, checkpoint->next_sequence);
      if (has_group_records(version)) {
        plan_group_journal(by_index, area, plan);
      } else {
        plan_journal(by_index, area, plan);
      }
    }
  }
  if (!plan.refusal.empty()) plan.rewrites.clear();
  return plan;
}

void rewrite_copies(const CopyPlan& plan, std::vector<MemberSummary>& members, std::ostream& out) {
  for (std::size_t i = 0; i < plan.rewrites.size(); ++i) {
    const CopyRewrite& r = plan.rewrites[i];
    for (MemberSummary& m : members) {
      if (&m == r.target) rewrite_one(r, m.member);
    }
    out << "repair: rewrote " << r.region << " of member[" << int{r.target->index} << "] from member["
        << int{r.source->index} << "]\n";
    if (i == 0 && exit_after_first_rewrite_requested()) {
      out.flush();
      std::_Exit(kExitAfterFirstRewrite);
    }
  }
}

}  // namespace teskar::check
