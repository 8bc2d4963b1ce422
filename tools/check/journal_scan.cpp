/*
 * Checks the framing of journal records one 4096-byte block at a time and walks one member's
 * journal area to find where its records end. record_fault checks magic, length, sequence,
 * checksum and zero padding. is_earlier_use and ends_journal build on it to tell a leftover record
 * from an earlier use of the area apart from an end of records. scan_records stops at the first
 * block that is not the next record, and scan_journal then looks one block further to detect a
 * hole. The member is only read.
 */
#include "tools/check/journal_scan.h"

#include <algorithm>
#include <limits>

#include "lib/core/checksum.h"
#include "lib/journal/record_format.h"
#include "lib/layout/geometry.h"

namespace teskar::check {
namespace rf = record_format;

std::optional<std::string> record_fault(ConstByteSpan block, std::uint64_t expected_sequence, std::uint32_t version) {
  if (!ascii_equals(block, rf::kMagic, geometry_for_version(version).journal_record_magic)) return "bad record magic";
  const std::uint32_t length = load_u32(block, rf::kLength);
  // The length must cover at least the header and fit in one block, and the stored sequence must
  // be the one this position carries.
  if (length < rf::kHeaderSize || length > kBlockSize || load_u64(block, rf::kSequence) != expected_sequence) {
    return "record length or sequence is invalid";
  }
  // The checksum is computed over a copy with its field zeroed, so the stored value is not hashed
  // into itself. Every byte from `length` to the block's end must then be zero.
  Bytes scratch(block.begin(), block.end());
  store_u32(scratch, rf::kChecksum, 0);
  if (fnv1a32(scratch) != load_u32(block, rf::kChecksum) || !is_all_zero(block.subspan(length))) {
    return "record checksum or padding is invalid";
  }
  return std::nullopt;
}

bool is_earlier_use(ConstByteSpan block, std::uint64_t expected_sequence, std::uint32_t version) {
  // The record is checked against its own stored sequence. A whole record of sequence 808 in a
  // slot expecting 9000 counts as an earlier use, but a torn one does not.
  const std::uint64_t found = load_u64(block, rf::kSequence);
  return found < expected_sequence && !record_fault(block, found, version);
}

bool ends_journal(ConstByteSpan block, const JournalArea& area, std::uint64_t sequence, std::uint32_t version) {
  return is_all_zero(block) || (area.reused && is_earlier_use(block, sequence, version));
}

namespace {

// Reads the journal area up to its first block that is not the next record.
JournalScan scan_records(const CheckerMember& member, const JournalArea& area, std::uint32_t version) {
  JournalScan scan;
  Bytes block(kBlockSize);
  for (std::uint64_t k = 0; k < area.blocks; ++k) {
    member.read(area.offset(k), block);
    if (is_all_zero(block)) {
      scan.end_found = true;
      return scan;
    }
    // Guards first_sequence + k before that sum is formed and used below.
    if (area.first_sequence > std::numeric_limits<std::uint64_t>::max() - k) {
      scan.error = "record sequence overflows";
      return scan;
    }
    if (ends_journal(block, area, area.first_sequence + k, version)) {
      scan.end_found = true;
      return scan;
    }
    if (auto fault = record_fault(block, area.first_sequence + k, version)) {
      scan.error = *fault;
      scan.failed_block = true;
      return scan;
    }
    scan.records = k + 1;
  }
  // Every block holds a valid record, so there is no room for the end marker.
  scan.error = "journal has no zero end marker";
  return scan;
}

}  // namespace

JournalScan scan_journal(const CheckerMember& member, const JournalArea& area, std::uint32_t version) {
  JournalScan scan = scan_records(member, area, version);
  const std::uint64_t next = scan.records + 1;
  // `next` is the block after the stop. With records 3 the stop is block 3, so block 4 is read and
  // must carry first_sequence + 4. The read is skipped when that block lies past the area or its
  // sequence would overflow.
  if (next < area.blocks && area.first_sequence <= std::numeric_limits<std::uint64_t>::max() - next) {
    Bytes block(kBlockSize);
    member.read(area.offset(next), block);
    scan.gap = !is_all_zero(block) && !record_fault(block, area.first_sequence + next, version);
  }
  return scan;
}

}  // namespace teskar::check
