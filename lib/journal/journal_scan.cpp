#include "lib/journal/journal_scan.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "lib/core/error.h"
#include "lib/journal/area_reader.h"
#include "lib/journal/record.h"
#include "lib/journal/record_format.h"

namespace teskar {
namespace rf = record_format;
namespace {

// The framing checks of one area, in the order a scan applies them.
class AreaScanner {
 public:
  AreaScanner(PoolMember& member, const PoolGeometry& g, std::uint64_t area_start, std::uint64_t area_size)
      : reader_(member, area_start + area_size), g_(g), area_end_(area_start + area_size), area_size_(area_size) {}

  // The unit at `offset`, which must leave room for one whole unit.
  ConstByteSpan head(std::uint64_t offset) { return reader_.bytes(offset, end_marker_size(g_)); }

  // The whole unit of the record whose first unit `head` was read at
  // `offset`, when it passes every framing check but the sequence; nothing
  // when it fails one. Invalidates `head`.
  std::optional<ConstByteSpan> framed_unit(std::uint64_t offset, ConstByteSpan head) {
    if (!ascii_equals(head, rf::kMagic, g_.journal_record_magic)) return std::nullopt;
    const std::uint32_t length = load_u32(head, rf::kLength);
    if (length < rf::kHeaderSize || length > area_size_) return std::nullopt;
    if (g_.version >= 2 && length > g_.block_size) return std::nullopt;
    if (record_unit_size(length, g_) > area_end_ - offset) return std::nullopt;
    const ConstByteSpan unit = g_.version == 1 ? reader_.bytes(offset, length) : head;
    if (record_checksum(unit) != load_u32(unit, rf::kChecksum)) return std::nullopt;
    if (!is_all_zero(unit.subspan(length))) return std::nullopt;
    return unit;
  }

  bool unit_fits(std::uint64_t offset) const {
    return offset <= area_end_ && end_marker_size(g_) <= area_end_ - offset;
  }

  // Whether the unit at `offset` is a whole record carrying `sequence`.
  bool holds_record(std::uint64_t offset, std::uint64_t sequence) {
    const ConstByteSpan first = head(offset);
    if (is_all_zero(first)) return false;
    const std::optional<ConstByteSpan> unit = framed_unit(offset, first);
    return unit && load_u64(*unit, rf::kSequence) == sequence;
  }

 private:
  AreaReader reader_;
  const PoolGeometry& g_;
  std::uint64_t area_end_;
  std::uint64_t area_size_;
};

// Only the epoch areas of versions 4 to 6 are used again after a checkpoint,
// so only they can hold whole records left from an earlier use.
bool areas_are_reused(const PoolGeometry& g) { return g.version >= 4; }

// Where every record fills one block (version 2 on), the block after the one
// a scan stopped at can be tested for the record its position would carry:
// records are written in order, each made durable before the next, so such a
// record means the block in between was lost. Looking one block further
// catches a single zeroed or damaged block, the common case, at the cost of
// one read.
bool records_go_on_after(AreaScanner& scanner, const PoolGeometry& g, std::uint64_t stop,
                         std::uint64_t expected) {
  const std::uint64_t next = stop + end_marker_size(g);
  if (g.version < 2 || !scanner.unit_fits(next) || expected == std::numeric_limits<std::uint64_t>::max()) {
    return false;
  }
  return scanner.holds_record(next, expected + 1);
}

}  // namespace

std::uint32_t JournalRecord::length() const { return load_u32(unit, rf::kLength); }

ConstByteSpan JournalRecord::payload() const {
  return ConstByteSpan(unit).subspan(rf::kPayload, length() - rf::kHeaderSize);
}

void refuse_journal_gap(std::uint64_t next_sequence) {
  throw Error(ErrorCode::Corrupted, "journal has a gap after record " + std::to_string(next_sequence - 1));
}

JournalScan scan_journal(PoolMember& member, const PoolGeometry& g, std::uint64_t area_start,
                         std::uint64_t area_size, std::uint64_t first_sequence) {
  AreaScanner scanner(member, g, area_start, area_size);
  JournalScan scan;
  scan.end = area_start;
  std::uint64_t sequence = first_sequence;
  while (scanner.unit_fits(scan.end)) {
    const ConstByteSpan head = scanner.head(scan.end);
    if (is_all_zero(head)) break;
    const std::optional<ConstByteSpan> unit = scanner.framed_unit(scan.end, head);
    const std::uint64_t found = unit ? load_u64(*unit, rf::kSequence) : 0;
    if (unit && found == sequence) {
      scan.records.push_back(JournalRecord{sequence, Bytes(unit->begin(), unit->end())});
      scan.end += unit->size();
      ++sequence;
      continue;
    }
    // Sequences never restart, so a whole record with a lower one was
    // written before the checkpoint that began this use of the area: the
    // records of this use end here, as at an end marker.
    scan.stopped_at_earlier_use = unit && found < sequence && areas_are_reused(g);
    scan.damaged = !scan.stopped_at_earlier_use;
    break;
  }
  scan.gap = records_go_on_after(scanner, g, scan.end, sequence);
  return scan;
}

}  // namespace teskar
