#include "tools/check/final_tail_repair.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "lib/files/queries.h"
#include "lib/journal/record.h"
#include "lib/layout/pool_open.h"
#include "platform/base/path_text.h"
#include "platform/files/file.h"
#include "tools/check/corrupt.h"
#include "tools/check/group_journal.h"
#include "tools/check/journal_scan.h"
#include "tools/check/library_acceptance.h"
#include "tools/check/sidecar_format.h"
#include "tools/check/sidecar_restore.h"
#include "tools/check/undo_sidecar.h"

namespace teskar::check {
namespace {

// The uncertain record: the first position that not every member holds.
struct RepairTarget {
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
};

RepairTarget locate_target(const PoolAnalysis& a) {
  if (a.status == PoolAnalysis::Status::Clean) {
    throw Corrupt("--repair-final-tail requires exactly one clean extra final record; no changes made");
  }
  const std::uint64_t n = a.area.first_sequence;
  if (n > std::numeric_limits<std::uint64_t>::max() - a.common_records) {
    throw Corrupt("interrupted journal sequence overflows");
  }
  return {n + a.common_records, position_offset(a, a.common_records)};
}

// What the target block holds once the repair is done: zeros up to version
// 6, with group records the end marker naming the target's sequence. Only
// this first block of the discarded record is written: the record's other
// blocks, and the end marker its commit wrote after them, stay behind the
// new end marker, where no reader looks for records and where they cannot
// prove that the journal went on (their sequences are the target's and the
// next, never later).
Bytes replacement_block(std::uint32_t version, const RepairTarget& target) {
  return journal_start_block(geometry_for_version(version), target.sequence);
}

// Writes the sidecar image to a new staging file, makes it durable and
// commits it under the sidecar name, never replacing an existing sidecar.
void stage_and_commit(ConstByteSpan image, const std::string& member_path) {
  const std::string staging = staging_name(member_path);
  const std::string sidecar = sidecar_name(member_path);
  platform::File file;
  if (!platform::File::open(platform::path_from_utf8(staging), platform::OpenMode::CreateNewExclusive, file).ok()) {
    throw std::runtime_error("cannot stage repair sidecar: " + staging);
  }
  const platform::Transfer t = file.write_at(0, image);
  if (t.error != 0 || t.done != image.size() || !file.flush(true).ok()) {
    throw std::runtime_error("cannot durably write repair sidecar: " + staging);
  }
  file.close();
  if (!platform::rename_no_replace(platform::path_from_utf8(staging), platform::path_from_utf8(sidecar)).ok()) {
    throw std::runtime_error("cannot commit repair sidecar: " + sidecar);
  }
}

// Whether the member still holds the uncertain record whole, `first_block`
// being its block at the target: the block alone up to version 6, with
// group records the first block of a record that spans blocks (saved in the
// sidecar alone, for the repair changes no other).
bool still_whole(const MemberSummary& m, const PoolAnalysis& a, const RepairTarget& target,
                 ConstByteSpan first_block) {
  if (!has_group_records(m.version)) return !record_fault(first_block, target.sequence, m.version);
  return read_whole_record(m.member, a.area, target.offset, target.sequence).has_value();
}

UndoSidecar describe_record(const MemberSummary& m, const PoolAnalysis& a, const RepairTarget& target) {
  UndoSidecar s;
  s.path = sidecar_name(m.member.path());
  s.version = m.version;
  s.pool_id = m.pool_id;
  s.member_id = m.member_id;
  s.member_index = m.index;
  s.epoch = static_cast<std::uint8_t>(a.selected.epoch);
  s.generation = a.selected.generation;
  s.sequence = target.sequence;
  s.target_offset = target.offset;
  m.member.read(target.offset, s.record);
  if (!still_whole(m, a, target, s.record)) throw Corrupt("extra final record changed before repair");
  return s;
}

// Saves the member's copy of the uncertain record in a committed sidecar
// and reads it back to prove it.
UndoSidecar save_record(const MemberSummary& m, const PoolAnalysis& a, const RepairTarget& target) {
  const UndoSidecar s = describe_record(m, a, target);
  stage_and_commit(encode_undo_sidecar(s), m.member.path());
  if (!read_undo_sidecar(s.path).same_content(s)) throw Corrupt("committed repair sidecar failed verification");
  return s;
}

bool exit_after_first_zero_requested() {
  const char* value = std::getenv(kExitAfterFirstZeroVariable);
  return value != nullptr && std::string_view(value) == "1";
}

void replace_targets(std::vector<MemberSummary>& members, const std::vector<UndoSidecar>& saved,
                     const RepairTarget& target, ConstByteSpan replacement, std::ostream& out) {
  for (std::size_t i = 0; i < saved.size(); ++i) {
    for (MemberSummary& m : members) {
      if (m.index == saved[i].member_index) m.member.write_block(target.offset, replacement);
    }
    if (i == 0 && exit_after_first_zero_requested()) {
      out.flush();
      std::_Exit(kExitAfterFirstZero);
    }
  }
}

// Whether member `i`'s block at the target holds no record to save and is
// replaced before any sidecar is written: up to version 6 a block the
// cut-off commit left torn (a clean end, zeros or a record of the area's
// earlier use, stays as it is); with group records any block of a member
// without the extra record that is not the end marker already (a torn
// record, a record or marker of the area's earlier use).
bool replaced_first(const PoolAnalysis& a, std::size_t i, const RepairTarget& target, ConstByteSpan replacement) {
  if (a.group_scans.empty()) return !a.scans[i].end_found;
  if (a.scans[i].records != a.common_records) return false;
  Bytes block(kBlockSize);
  a.by_index[i]->member.read(target.offset, block);
  return !std::equal(block.begin(), block.end(), replacement.begin(), replacement.end());
}

// A block that holds nothing to save is replaced first, each durable before
// the next. A run stopped here leaves either the same uncertain commit with
// fewer torn blocks or, once every torn block is replaced, an ordinary extra
// record (or none), which the next run repairs.
void replace_unsaved_blocks(std::vector<MemberSummary>& members, const PoolAnalysis& a, const RepairTarget& target,
                            ConstByteSpan replacement) {
  for (std::size_t i = 0; i < a.by_index.size(); ++i) {
    if (!replaced_first(a, i, target, replacement)) continue;
    for (MemberSummary& m : members) {
      if (&m == a.by_index[i]) m.member.write_block(target.offset, replacement);
    }
  }
}

void check_repaired(const std::vector<MemberSummary>& members, const PoolAnalysis& before) {
  const PoolAnalysis after = analyse_pool_silently(members);
  if (after.status != PoolAnalysis::Status::Clean || after.selected.generation != before.selected.generation ||
      after.selected.epoch != before.selected.epoch || after.area.start != before.area.start ||
      after.common_records != before.common_records) {
    throw Corrupt("repair did not produce a clean matching journal; inspect again");
  }
}

// Proves the repair with a normal open through the library.
void open_through_library(std::vector<MemberSummary>& members, const std::vector<std::string>& supplied_paths) {
  const std::uint32_t version = members.front().version;
  for (MemberSummary& m : members) m.member.close();
  const std::vector<std::filesystem::path> paths = platform::paths_from_utf8(supplied_paths.begin(), supplied_paths.end());
  const auto pool = open_checked_pool(version, paths, PoolAccess::ReadWrite);
  if (has_incomplete_final_commit(*pool)) {
    throw Corrupt("normal v" + std::to_string(version) + " open remains read-only after repair");
  }
}

}  // namespace

void repair_final_tail(std::vector<MemberSummary>& members, const PoolAnalysis& analysis,
                       const std::vector<std::string>& supplied_paths, std::ostream& out) {
  const RepairTarget target = locate_target(analysis);
  out << "repair: discarding the uncertain final operation at journal offset " << target.offset << "\n";
  const Bytes replacement = replacement_block(members.front().version, target);
  replace_unsaved_blocks(members, analysis, target, replacement);
  std::vector<UndoSidecar> saved;
  for (std::size_t i = 0; i < analysis.by_index.size(); ++i) {
    if (analysis.max_records > analysis.common_records && analysis.scans[i].records == analysis.max_records) {
      saved.push_back(save_record(*analysis.by_index[i], analysis, target));
    }
  }
  // Every sidecar is committed: only now may the members change.
  replace_targets(members, saved, target, replacement, out);
  check_repaired(members, analysis);
  for (const UndoSidecar& s : saved) remove_repair_file(s.path);
  open_through_library(members, supplied_paths);
  out << "status: REPAIRED\naction: uncertain final operation discarded; normal v" << members.front().version
      << " open succeeded\n";
}

}  // namespace teskar::check
