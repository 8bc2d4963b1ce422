/*
 * Reads a member's journal of group records through the library's scanner, with a repair plan's
 * bytes laid over the member's own. OverlaidMember presents the checker's handle as a read-only
 * device: each read takes the member's bytes, then copies every overlapping overlay entry on top,
 * while writes and flushes throw. scan_group_area wraps it in a PoolMember and scans the area from
 * its start. goes_on_after reruns that scan with one block hidden, while read_whole_record and
 * starts_record decode record starts straight from the member with no overlay.
 */
#include "tools/check/group_journal.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "lib/core/member_device.h"
#include "lib/core/pool_member.h"
#include "lib/journal/group_journals.h"
#include "lib/journal/group_record.h"
#include "lib/layout/geometry.h"

namespace teskar::check {
namespace {

// A member as the library's scanner reads it: the checker's handle, with
// the overlay's bytes in place of the member's own. It never writes.
class OverlaidMember final : public MemberDevice {
 public:
  OverlaidMember(const CheckerMember& member, const BlockOverlay& overlay) : member_(member), overlay_(overlay) {}

  std::uint64_t size() override { return member_.size(); }

  // Each overlay entry is clipped to the requested range. For example, an entry at 8192 holding
  // 8192 bytes, read at offset 12288 for 4096 bytes, gives from=12288 and to=16384, so entry bytes
  // 4096..8192 land at out 0..4096. Entries do not overlap, so their order never matters.
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    const ByteSpan out(static_cast<std::uint8_t*>(buffer), length);
    member_.read(offset, out);
    for (const auto& [at, bytes] : overlay_) {
      const std::uint64_t from = std::max(at, offset);
      const std::uint64_t to = std::min(at + bytes.size(), offset + length);
      if (from >= to) continue;
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from - at),
                bytes.begin() + static_cast<std::ptrdiff_t>(to - at),
                out.begin() + static_cast<std::ptrdiff_t>(from - offset));
    }
    return length;
  }

  // A scanner that tries to change the journal hits a logic_error instead of altering the member
  // being judged.
  std::uint64_t write(std::uint64_t, const void*, std::uint64_t) override {
    throw std::logic_error("the checker's journal reader attempted a write");
  }
  void flush() override { throw std::logic_error("the checker's journal reader attempted a flush"); }
  std::string name() const override { return member_.path(); }

 private:
  const CheckerMember& member_;
  const BlockOverlay& overlay_;
};

}  // namespace

bool has_group_records(std::uint32_t version) { return geometry_for_version(version).group_journal; }

GroupScan scan_group_area(const CheckerMember& member, const JournalArea& area, const BlockOverlay& overlay) {
  PoolMember reader(std::make_unique<OverlaidMember>(member, overlay), Hooks::Disabled);
  // The whole area is scanned from its first block, expecting the area's first sequence there.
  return scan_group_journal(reader, area.start, area.end() - area.start, area.first_sequence);
}

Bytes read_overlaid(const CheckerMember& member, const BlockOverlay& overlay, std::uint64_t offset,
                    std::uint64_t length) {
  Bytes bytes(length);
  OverlaidMember(member, overlay).read(offset, bytes.data(), length);
  return bytes;
}

JournalScan summarise_group_scan(const GroupScan& scan, const JournalArea& area) {
  JournalScan s;
  s.records = scan.records.size();
  // The room check comes before the end kind, so records that reach the area's last block are an
  // error even when they end cleanly.
  if (area.end() - scan.stop < kBlockSize) {
    s.error = "journal has no room for an end marker";
    return s;
  }
  switch (scan.end) {
    case GroupScan::End::EndMarker:
      s.end_found = true;
      s.clean_end = "marker";
      break;
    case GroupScan::End::EarlierUse:
      s.end_found = true;
      s.clean_end = "earlier use";
      break;
    case GroupScan::End::Tail:
      s.error = "tail";
      s.failed_block = true;
      s.tail = true;
      break;
    case GroupScan::End::Damaged:
      s.error = "damaged";
      s.failed_block = true;
      s.gap = true;
      break;
  }
  return s;
}

std::uint64_t offset_after_records(const GroupScan& scan, const JournalArea& area, std::size_t k) {
  // With no records, the next position is the area's start.
  return k == 0 ? area.start : offset_after_record(scan, k - 1);
}

// The scanner, started at `offset` expecting `sequence` with that block
// hidden, finds damage exactly when a later block proves that the journal
// went on: its own look-ahead rule, kept in one place.
bool goes_on_after(const CheckerMember& member, const JournalArea& area, std::uint64_t offset,
                   std::uint64_t sequence) {
  if (offset < area.start || offset >= area.end()) return false;
  // Zeroing the block at `offset` and scanning from there lets the scanner's own look-ahead
  // decide. It reports Damaged only when a later block proves the journal continued.
  const BlockOverlay hidden = {{offset, Bytes(kBlockSize, 0)}};
  const JournalArea rest{offset, (area.end() - offset) / kBlockSize, sequence, area.reused};
  return scan_group_area(member, rest, hidden).end == GroupScan::End::Damaged;
}

std::optional<Bytes> read_whole_record(const CheckerMember& member, const JournalArea& area, std::uint64_t offset,
                                       std::uint64_t sequence) {
  if (offset < area.start || offset >= area.end() || area.end() - offset < kBlockSize) return std::nullopt;
  Bytes first(kBlockSize);
  member.read(offset, first);
  const std::optional<GroupRecordStart> start = read_group_record_start(first);
  // An end marker, a different sequence or an unreadable start means no record starts here.
  if (!start || start->end_marker || start->sequence != sequence) return std::nullopt;
  const std::uint64_t size = std::uint64_t{start->blocks} * kBlockSize;
  // The length comes from the first block's count: a 3-block record needs 3 blocks before the
  // area's end.
  if (area.end() - offset < size) return std::nullopt;
  Bytes blocks(size);
  member.read(offset, blocks);
  // The whole record must decode, so a torn later block also yields nothing.
  if (!decode_group_record(blocks)) return std::nullopt;
  return blocks;
}

bool starts_record(ConstByteSpan block, std::uint64_t sequence) {
  const std::optional<GroupRecordStart> start = read_group_record_start(block);
  if (!start || start->end_marker || start->sequence != sequence) return false;
  // A multi-block record cannot be decoded from its first block alone, so only its start is
  // checked.
  return start->blocks > 1 || decode_group_record(block).has_value();
}

}  // namespace teskar::check
