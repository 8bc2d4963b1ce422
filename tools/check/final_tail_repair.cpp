#include "tools/check/final_tail_repair.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "lib/files/queries.h"
#include "lib/layout/pool_open.h"
#include "platform/base/path_text.h"
#include "platform/files/file.h"
#include "tools/check/corrupt.h"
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
  return {n + a.common_records, a.area.offset(a.common_records)};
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
  if (record_fault(s.record, target.sequence, m.version)) throw Corrupt("extra final record changed before repair");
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

void zero_targets(std::vector<MemberSummary>& members, const std::vector<UndoSidecar>& saved,
                  const RepairTarget& target, std::ostream& out) {
  const Bytes zeros(kBlockSize, 0);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    for (MemberSummary& m : members) {
      if (m.index == saved[i].member_index) m.member.write_block(target.offset, zeros);
    }
    if (i == 0 && exit_after_first_zero_requested()) {
      out.flush();
      std::_Exit(kExitAfterFirstZero);
    }
  }
}

// A block the cut-off commit left torn holds nothing to save: it is zeroed
// first, each durable before the next. A run stopped here leaves either the
// same uncertain commit with fewer torn blocks or, once every torn block is
// zero, an ordinary extra record (or none), which the next run repairs.
void zero_torn_blocks(std::vector<MemberSummary>& members, const PoolAnalysis& a, const RepairTarget& target) {
  const Bytes zeros(kBlockSize, 0);
  for (std::size_t i = 0; i < a.by_index.size(); ++i) {
    if (a.scans[i].end_found) continue;
    for (MemberSummary& m : members) {
      if (&m == a.by_index[i]) m.member.write_block(target.offset, zeros);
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
  zero_torn_blocks(members, analysis, target);
  std::vector<UndoSidecar> saved;
  for (std::size_t i = 0; i < analysis.by_index.size(); ++i) {
    if (analysis.max_records > analysis.common_records && analysis.scans[i].records == analysis.max_records) {
      saved.push_back(save_record(*analysis.by_index[i], analysis, target));
    }
  }
  // Every sidecar is committed: only now may the members change.
  zero_targets(members, saved, target, out);
  check_repaired(members, analysis);
  for (const UndoSidecar& s : saved) remove_repair_file(s.path);
  open_through_library(members, supplied_paths);
  out << "status: REPAIRED\naction: uncertain final operation discarded; normal v" << members.front().version
      << " open succeeded\n";
}

}  // namespace teskar::check
