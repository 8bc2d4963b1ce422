#pragma once
// Reading one member's journal area back: the records from the area's start
// up to its end marker, its end, or the first record that fails the framing
// checks.

#include <cstdint>
#include <vector>

#include "lib/core/coding.h"
#include "lib/core/pool_member.h"
#include "lib/layout/geometry.h"

namespace teskar {

// One record as found in an area. The payload is a view into `unit`.
struct JournalRecord {
  std::uint64_t sequence = 0;
  Bytes unit;  // the raw record unit: one block from version 2 on, the record's length in version 1

  std::uint32_t length() const;  // header + payload, without padding
  ConstByteSpan payload() const;
};

struct JournalScan {
  std::vector<JournalRecord> records;   // in area order, sequences first_sequence, first_sequence + 1, ...
  bool damaged = false;                 // the scan stopped at a record that failed a framing check
  bool stopped_at_earlier_use = false;  // the scan ended at a whole record left from an earlier use
  std::uint64_t end = 0;                // offset right after the last record found
  bool gap = false;  // version 2 on: the block after the stop holds the record its position carries
};

// Scans [area_start, area_start + area_size) of `member` from its start. A
// record is taken when it has the journal magic of `g`, a length from 20 to
// the area size (and at most one block from version 2 on), lies wholly inside
// the area, carries the next expected sequence (the first is
// `first_sequence`), has a correct checksum and, from version 2 on, zero
// padding. The scan ends cleanly at an all-zero unit, when no whole unit is
// left in the area, or (versions 4 to 6, whose areas are used again after
// every second checkpoint) at a record that passes every test but carries a
// lower sequence than expected: a record of the area's earlier use, which a
// crash between a record and its end marker leaves right behind the last
// record. It ends damaged at the first unit that fails a test otherwise, and
// looks at nothing after it, except (version 2 on) the one block after the
// stop: `gap` tells whether it holds a whole record with the sequence its
// position carries, which shows that the stop is a hole, not the end.
// Reads through PoolMember::read, in pieces of up to 1 MiB inside the area.
// Throws only the device's read failures.
JournalScan scan_journal(PoolMember& member, const PoolGeometry& g, std::uint64_t area_start,
                         std::uint64_t area_size, std::uint64_t first_sequence);

// A journal that goes on after a lost block would silently drop every later
// committed change if it were read as ending there: an open refuses it with
// Error(Corrupted, "journal has a gap after record " + N), N being the
// sequence of the last record before the hole (`next_sequence` - 1).
[[noreturn]] void refuse_journal_gap(std::uint64_t next_sequence);

}  // namespace teskar
