#include "lib/journal/group_scan.h"

#include <optional>

#include "lib/journal/area_reader.h"
#include "lib/journal/group_record_format.h"
#include "lib/layout/geometry.h"

namespace teskar {
namespace {

// What starts at one block of an area.
struct Unit {
  enum class Kind { Record, EndMarker, Other } kind = Kind::Other;
  std::uint64_t sequence = 0;
  std::uint64_t size = kBlockSize;
  std::optional<GroupRecord> record;  // Record only
};

class GroupAreaScanner {
 public:
  GroupAreaScanner(PoolMember& member, std::uint64_t area_start, std::uint64_t area_size)
      : reader_(member, area_start + area_size), area_end_(area_start + area_size) {}

  bool block_fits(std::uint64_t offset) const { return offset <= area_end_ && area_end_ - offset >= kBlockSize; }

  // The whole record or right end marker at `offset`, or Other.
  Unit unit_at(std::uint64_t offset) {
    const std::optional<GroupRecordStart> start = read_group_record_start(reader_.bytes(offset, kBlockSize));
    if (!start) return {};
    if (start->end_marker) {
      if (!decode_end_marker(reader_.bytes(offset, kBlockSize))) return {};
      return {Unit::Kind::EndMarker, start->sequence, kBlockSize, std::nullopt};
    }
    const std::uint64_t size = std::uint64_t{start->blocks} * kBlockSize;
    if (area_end_ - offset < size) return {};
    std::optional<GroupRecord> record = decode_group_record(reader_.bytes(offset, size));
    if (!record) return {};
    return {Unit::Kind::Record, start->sequence, size, std::move(record)};
  }

  // Whether one of the blocks after `offset` that the commit of `expected`
  // reached shows a later commit: a whole record of a later sequence, or an
  // end marker past the one that commit wrote itself. (The commit writes
  // its record and its end marker in one go, so either may be on the disk
  // without the other.)
  bool goes_on_after(std::uint64_t offset, std::uint64_t expected) {
    for (std::uint64_t k = 1; k <= group_record_format::kMaxBlocks; ++k) {
      const std::uint64_t at = offset + k * kBlockSize;
      if (!block_fits(at)) return false;
      const Unit unit = unit_at(at);
      if (unit.kind == Unit::Kind::Record && unit.sequence > expected) return true;
      if (unit.kind == Unit::Kind::EndMarker && unit.sequence > expected + 1) return true;
    }
    return false;
  }

 private:
  AreaReader reader_;
  std::uint64_t area_end_;
};

}  // namespace

GroupScan scan_group_journal(PoolMember& member, std::uint64_t area_start, std::uint64_t area_size,
                             std::uint64_t first_sequence) {
  GroupAreaScanner scanner(member, area_start, area_size);
  GroupScan scan;
  scan.stop = area_start;
  std::uint64_t expected = first_sequence;
  while (scanner.block_fits(scan.stop)) {
    Unit unit = scanner.unit_at(scan.stop);
    if (unit.kind == Unit::Kind::Record && unit.sequence == expected) {
      scan.records.push_back(std::move(*unit.record));
      scan.offsets.push_back(scan.stop);
      scan.stop += unit.size;
      ++expected;
      continue;
    }
    if (unit.kind == Unit::Kind::EndMarker && unit.sequence == expected) {
      scan.end = GroupScan::End::EndMarker;
      return scan;
    }
    // A later unit shows that the commit of `expected` was written here and
    // then lost: nothing else can have written beyond this block.
    if (scanner.goes_on_after(scan.stop, expected)) {
      scan.end = GroupScan::End::Damaged;
      return scan;
    }
    // Sequences never repeat in a pool's life, so a whole unit with a lower
    // one was written before the checkpoint that began this use of the area.
    const bool earlier = unit.kind != Unit::Kind::Other && unit.sequence < expected;
    scan.end = earlier ? GroupScan::End::EarlierUse : GroupScan::End::Tail;
    return scan;
  }
  scan.end = GroupScan::End::Tail;
  return scan;
}

}  // namespace teskar
