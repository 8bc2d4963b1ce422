#pragma once
// Reading one member's version 7 journal area back (docs/format-v7.md,
// "Reading a member's journal"): the whole records from the area's start,
// and how the journal ends there.

#include <cstdint>
#include <vector>

#include "lib/core/pool_member.h"
#include "lib/journal/group_record.h"

namespace teskar {

struct GroupScan {
  // How the member's journal ends after its last whole record.
  enum class End {
    EndMarker,   // the end marker of the last commit: a clean end
    EarlierUse,  // a record or end marker of the area's earlier use: a clean end whose marker was not written
    Tail,        // anything else that nothing after it contradicts: the tail of an interrupted write
    Damaged,     // anything else, with a later record or end marker showing that the journal went on
  };

  std::vector<GroupRecord> records;  // sequences first_sequence, first_sequence + 1, ... in area order
  std::vector<std::uint64_t> offsets;  // the member offset of each record
  End end = End::Tail;
  std::uint64_t stop = 0;  // the member offset right after the last whole record
};

// Scans [area_start, area_start + area_size) of `member` from its start,
// expecting `first_sequence` first. At each position the block there is a
// whole record with the expected sequence (taken) or the end marker naming
// it (EndMarker). Anything else is Damaged when one of the next 256 blocks
// of the area starts a whole record with a higher sequence or a right end
// marker with a sequence above the next one; else EarlierUse when it is a
// whole record or right end marker with a lower sequence, else Tail. An
// area without room for another block ends as Tail.
// Reads through PoolMember::read, in pieces of up to 1 MiB inside the area.
// Throws only the device's read failures.
GroupScan scan_group_journal(PoolMember& member, std::uint64_t area_start, std::uint64_t area_size,
                             std::uint64_t first_sequence);

}  // namespace teskar
