#pragma once
// The checker's reading of a journal of group records (version 7: records
// of 1 to 256 blocks, closed by an end marker). A member's area is read with
// the library's scanner, whose rules decide how each member's journal ends,
// over the checker's own exclusive handle. Blocks that a repair plans to
// write can be laid over a member's bytes, so that a plan judges the journal
// as it will be once written.

#include <cstdint>
#include <map>
#include <optional>

#include "lib/core/coding.h"
#include "lib/journal/group_scan.h"
#include "tools/check/checker_member.h"
#include "tools/check/journal_area.h"
#include "tools/check/journal_scan.h"

namespace teskar::check {

// Bytes read in place of a member's own, by member offset. Entries do not
// overlap.
using BlockOverlay = std::map<std::uint64_t, Bytes>;

// Whether `version` writes group records.
bool has_group_records(std::uint32_t version);

// Scans `area` of `member` from its start, as the library's open does,
// reading `overlay` in place of the bytes it covers. Throws only the
// member's read failures.
GroupScan scan_group_area(const CheckerMember& member, const JournalArea& area, const BlockOverlay& overlay = {});

// The `length` bytes at `offset` of `member`, with `overlay` in place of the
// bytes it covers. Throws only the member's read failures.
Bytes read_overlaid(const CheckerMember& member, const BlockOverlay& overlay, std::uint64_t offset,
                    std::uint64_t length);

// What the shared analysis and the report use of a scan of `area`: its
// record count, and how it ends ("marker" or "earlier use" as a clean end,
// "tail" as the torn end of an interrupted write, "damaged" as a gap:
// records follow). A writer always leaves room for the end marker, so
// records that leave no block free are no interrupted write but an error,
// "journal has no room for an end marker", as a full area is up to
// version 6.
JournalScan summarise_group_scan(const GroupScan& scan, const JournalArea& area);

// The member offset right after the first `k` records of `scan`, which
// covers `area`. REQUIRES: k <= scan.records.size().
std::uint64_t offset_after_records(const GroupScan& scan, const JournalArea& area, std::size_t k);

// Whether one of the blocks after `offset` in `area` (the 256 that record
// `sequence` written there could reach) shows that the journal went on past
// that record: a whole record of a later sequence, or an end marker past
// the one that record's commit wrote. The library's own rule, read on
// `member`.
bool goes_on_after(const CheckerMember& member, const JournalArea& area, std::uint64_t offset,
                   std::uint64_t sequence);

// The blocks of the whole record `sequence` that starts at `offset` on
// `member`, or nothing when no such record starts there.
std::optional<Bytes> read_whole_record(const CheckerMember& member, const JournalArea& area, std::uint64_t offset,
                                       std::uint64_t sequence);

// Whether `block` can be the first block of record `sequence`: it announces
// a record (not an end marker) of that sequence, and is the whole record
// when the record is one block long. Its other blocks are not at hand.
bool starts_record(ConstByteSpan block, std::uint64_t sequence);

}  // namespace teskar::check
