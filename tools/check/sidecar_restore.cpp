#include "tools/check/sidecar_restore.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "lib/journal/checkpoint_format.h"
#include "lib/journal/group_record.h"
#include "lib/journal/record.h"
#include "platform/base/path_text.h"
#include "platform/base/system_error.h"
#include "platform/files/file.h"
#include "tools/check/checkpoint_probe.h"
#include "tools/check/corrupt.h"
#include "tools/check/group_journal.h"
#include "tools/check/journal_scan.h"
#include "tools/check/pool_analysis.h"

namespace teskar::check {
namespace {

Bytes read_block(const MemberSummary& m, std::uint64_t offset) {
  Bytes block(kBlockSize);
  m.member.read(offset, block);
  return block;
}

// What the repair writes over the saved record: zeros up to version 6, the
// end marker naming the record's sequence with group records.
Bytes repair_replacement(const UndoSidecar& s) {
  return journal_start_block(geometry_for_version(s.version), s.sequence);
}

void check_complete_pool(const std::vector<MemberSummary>& members) {
  const MemberSummary& first = members.front();
  if (members.size() != first.count) throw Corrupt("repair sidecars require every pool member");
  std::vector<bool> seen(first.count, false);
  for (const MemberSummary& m : members) {
    if (m.index >= first.count || seen[m.index] || m.version != first.version || m.pool_id != first.pool_id ||
        m.manifest != first.manifest) {
      throw Corrupt("repair sidecars have a missing, duplicate, or foreign member");
    }
    seen[m.index] = true;
  }
}

void check_member_checkpoint(const MemberSummary& m, const MemberSummary& first, const CheckpointProbe& reference,
                             const UndoSidecar& s0, std::uint32_t slot) {
  if (m.version != s0.version || m.pool_id != s0.pool_id || m.manifest != first.manifest) {
    throw Corrupt("repair sidecars do not match a complete pool");
  }
  const CheckpointProbe p = probe_checkpoint(m.member, slot, first.version, first.count);
  if (!p.valid() || !same_checkpoint(p, reference) ||
      !payloads_equal(first.member, m.member, slot, reference.payload_length)) {
    throw Corrupt("repair sidecar checkpoint differs across members");
  }
  const CheckpointProbe other = probe_checkpoint(m.member, 1 - slot, first.version, first.count);
  if (other.valid() && other.generation > s0.generation) {
    throw Corrupt("repair sidecar is stale after a newer checkpoint");
  }
}

// The checkpoint the sidecars were written under, which must still be the
// one every member holds.
CheckpointProbe authoritative_checkpoint(const std::vector<MemberSummary>& members, const UndoSidecar& s0) {
  const MemberSummary& first = members.front();
  const std::uint32_t slot = checkpoint_format::slot_for_generation(s0.generation);
  const CheckpointProbe reference = probe_checkpoint(first.member, slot, first.version, first.count);
  if (!reference.valid() || reference.generation != s0.generation || reference.epoch != s0.epoch) {
    throw Corrupt("repair sidecar checkpoint is not currently authoritative");
  }
  for (const MemberSummary& m : members) check_member_checkpoint(m, first, reference, s0, slot);
  return reference;
}

// The journal the sidecars were written in: the epoch area of the checkpoint
// that must still be authoritative, or the single area of versions 2 and 3.
JournalArea journal_of(const std::vector<MemberSummary>& members, const UndoSidecar& s0) {
  if (has_single_journal_area(s0.version)) return single_area(s0.version);
  const CheckpointProbe checkpoint = authoritative_checkpoint(members, s0);
  return epoch_area(s0.epoch, checkpoint.next_sequence);
}

// The saved record's position in the journal area. The block after it must
// still be inside the area, as the record's end marker.
std::uint64_t target_position(const UndoSidecar& s0, const JournalArea& area) {
  const std::uint64_t last_position = area.blocks - 2;
  if (s0.sequence < area.first_sequence || s0.sequence - area.first_sequence > last_position ||
      s0.target_offset != area.offset(s0.sequence - area.first_sequence)) {
    throw Corrupt("repair sidecar journal offset or sequence is invalid");
  }
  return s0.sequence - area.first_sequence;
}

void check_earlier_records(const std::vector<MemberSummary>& members, const UndoSidecar& s0, const JournalArea& area,
                           std::uint64_t position) {
  for (std::uint64_t k = 0; k < position; ++k) {
    const Bytes first = read_block(members.front(), area.offset(k));
    for (const MemberSummary& m : members) {
      const Bytes block = read_block(m, area.offset(k));
      if (record_fault(block, area.first_sequence + k, s0.version) || block != first) {
        throw Corrupt("repair sidecar has a damaged or divergent earlier journal record");
      }
    }
  }
}

// The journal records before the saved one, with group records: whole and
// identical on every member, and ending right at the saved record's offset.
void check_earlier_group_records(const std::vector<MemberSummary>& members, const UndoSidecar& s0,
                                 const JournalArea& area) {
  std::vector<GroupScan> scans;
  std::size_t longest = 0;
  for (const MemberSummary& m : members) {
    scans.push_back(scan_group_area(m.member, area));
    longest = std::max(longest, scans.back().records.size());
  }
  if (s0.sequence < area.first_sequence || s0.sequence - area.first_sequence > longest) {
    throw Corrupt("repair sidecar journal offset or sequence is invalid");
  }
  const std::size_t k = s0.sequence - area.first_sequence;
  for (const GroupScan& scan : scans) {
    if (scan.records.size() < k ||
        !std::equal(scan.records.begin(), scan.records.begin() + static_cast<std::ptrdiff_t>(k),
                    scans.front().records.begin())) {
      throw Corrupt("repair sidecar has a damaged or divergent earlier journal record");
    }
  }
  for (const GroupScan& scan : scans) {
    if (offset_after_records(scan, area, k) != s0.target_offset) {
      throw Corrupt("repair sidecar journal offset or sequence is invalid");
    }
  }
}

bool has_sidecar(const std::vector<UndoSidecar>& sidecars, std::uint8_t index) {
  return std::any_of(sidecars.begin(), sidecars.end(), [&](const UndoSidecar& q) { return q.member_index == index; });
}

bool equals_record(ConstByteSpan block, const UndoSidecar& s) {
  return std::equal(block.begin(), block.end(), s.record.begin(), s.record.end());
}

// Whether `block`, right after the saved record, still ends the journal: the
// record's end marker, or a record of the area's earlier use that a crash
// before the end marker left in place.
bool ends_journal_after_saved_record(ConstByteSpan block, const UndoSidecar& s0, const JournalArea& area) {
  if (is_all_zero(block)) return true;
  return s0.sequence < std::numeric_limits<std::uint64_t>::max() && ends_journal(block, area, s0.sequence + 1, s0.version);
}

// Whether the member's journal shows records written after the saved one:
// up to version 6 the block after it no longer ends the journal; with group
// records a block after it proves that the journal went on (the end marker
// its own commit wrote proves nothing).
bool journal_went_on(const MemberSummary& m, const UndoSidecar& s0, const JournalArea& area) {
  if (has_group_records(s0.version)) return goes_on_after(m.member, area, s0.target_offset, s0.sequence);
  return !ends_journal_after_saved_record(read_block(m, s0.target_offset + kBlockSize), s0, area);
}

// A member without a sidecar holds, at the target, the saved record (its
// sidecar was never committed) or what the repair writes there.
void check_targets(const std::vector<MemberSummary>& members, const std::vector<UndoSidecar>& sidecars,
                   const UndoSidecar& s0, const JournalArea& area) {
  const Bytes replacement = repair_replacement(s0);
  for (const MemberSummary& m : members) {
    if (journal_went_on(m, s0, area)) throw Corrupt("repair sidecar is stale: later journal data exists");
    if (has_sidecar(sidecars, m.index)) continue;
    const Bytes target = read_block(m, s0.target_offset);
    if (!equals_record(target, s0) && target != replacement) {
      throw Corrupt("journal changed on a member without an undo sidecar");
    }
  }
}

const MemberSummary* member_of(const std::vector<MemberSummary>& members, const UndoSidecar& q) {
  for (const MemberSummary& m : members) {
    if (m.index == q.member_index && m.member_id == q.member_id) return &m;
  }
  return nullptr;
}

// A target may be partly replaced by an interrupted repair, but hold nothing
// else than the saved record's bytes and the replacement's.
bool only_replaced_since(ConstByteSpan target, const UndoSidecar& q, ConstByteSpan replacement) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != replacement[i] && target[i] != q.record[i]) return false;
  }
  return true;
}

// With group records the saved block is a record's first block: the
// record's other blocks, which the repair never writes, must still complete
// it on the member.
bool rest_of_record_intact(const MemberSummary& m, const UndoSidecar& q, const JournalArea& area) {
  if (!has_group_records(q.version)) return true;
  const std::optional<GroupRecordStart> start = read_group_record_start(q.record);
  if (!start) return false;
  const std::uint64_t size = std::uint64_t{start->blocks} * kBlockSize;
  if (q.target_offset < area.start || q.target_offset > area.end() || area.end() - q.target_offset < size) {
    return false;
  }
  Bytes blocks(size);
  m.member.read(q.target_offset, blocks);
  std::copy(q.record.begin(), q.record.end(), blocks.begin());
  return decode_group_record(blocks).has_value();
}

void check_sidecars_agree(const std::vector<MemberSummary>& members, const std::vector<UndoSidecar>& sidecars,
                          const UndoSidecar& s0, const JournalArea& area) {
  const Bytes replacement = repair_replacement(s0);
  for (const UndoSidecar& q : sidecars) {
    if (q.version != s0.version || q.pool_id != s0.pool_id || q.generation != s0.generation || q.epoch != s0.epoch ||
        q.sequence != s0.sequence || q.target_offset != s0.target_offset || q.record != s0.record) {
      throw Corrupt("repair sidecars disagree about the interrupted record");
    }
    const MemberSummary* m = member_of(members, q);
    if (m == nullptr) throw Corrupt("repair sidecar member is missing");
    if (!only_replaced_since(read_block(*m, q.target_offset), q, replacement) ||
        !rest_of_record_intact(*m, q, area)) {
      throw Corrupt("repair sidecar target changed unexpectedly; refusing restore");
    }
  }
}

MemberSummary& member_with_index(std::vector<MemberSummary>& members, std::uint8_t index) {
  return *std::find_if(members.begin(), members.end(), [&](const MemberSummary& m) { return m.index == index; });
}

}  // namespace

std::vector<UndoSidecar> find_sidecars(const std::vector<MemberSummary>& members) {
  std::vector<UndoSidecar> found;
  for (const MemberSummary& m : members) {
    const std::string path = sidecar_name(m.member.path());
    if (!entry_exists(path)) continue;
    UndoSidecar s = read_undo_sidecar(path);
    if (s.version != m.version || s.pool_id != m.pool_id || s.member_id != m.member_id || s.member_index != m.index) {
      throw Corrupt("repair sidecar does not match its member: " + path);
    }
    found.push_back(std::move(s));
  }
  return found;
}

void restore_sidecars(std::vector<MemberSummary>& members, const std::vector<UndoSidecar>& sidecars,
                      std::ostream& out) {
  const UndoSidecar& s0 = sidecars.front();
  check_complete_pool(members);
  const JournalArea area = journal_of(members, s0);
  if (has_group_records(s0.version)) {
    check_earlier_group_records(members, s0, area);
  } else {
    check_earlier_records(members, s0, area, target_position(s0, area));
  }
  check_targets(members, sidecars, s0, area);
  check_sidecars_agree(members, sidecars, s0, area);
  // Every check has passed: only now is anything written.
  for (const UndoSidecar& q : sidecars) {
    member_with_index(members, q.member_index).member.write_block(q.target_offset, q.record);
  }
  analyse_pool_silently(members);
  for (const UndoSidecar& q : sidecars) remove_repair_file(q.path);
  out << "recovery: restored " << sidecars.size() << " original journal record(s) from durable sidecars\n";
}

void remove_staging_files(const std::vector<MemberSummary>& members) {
  for (const MemberSummary& m : members) {
    const std::string path = staging_name(m.member.path());
    if (entry_exists(path)) remove_repair_file(path);
  }
}

void remove_repair_file(const std::string& path) {
  // The removal is made durable at once: a sidecar that came back after a
  // power loss would block the pool (or be refused) once the journal moved on.
  const std::filesystem::path file = platform::path_from_utf8(path);
  platform::Status removed = platform::remove_file(file);
  if (removed.ok()) removed = platform::flush_directory(file.parent_path());
  if (!removed.ok()) {
    throw std::runtime_error("cannot remove repair sidecar: " + path + platform::system_error_suffix(removed.error));
  }
}

}  // namespace teskar::check
