#pragma once
// The checker's own reading of journal records: the framing check of one
// 4096-byte block and the scan of one member's journal area. Payloads are
// never decoded.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/core/coding.h"
#include "tools/check/checker_member.h"
#include "tools/check/journal_area.h"

namespace teskar::check {

struct JournalScan {
  std::uint64_t records = 0;  // consecutive valid records from the area's start
  bool end_found = false;     // the scan stopped at the end of the records (see scan_journal)
  std::string clean_end = "zero";  // how the records end then, for the report
  std::string error;          // why it stopped otherwise
  bool failed_block = false;  // it stopped at a block that fails the record check
  bool gap = false;           // the block after the stop holds the record its position carries
  // With group records (version 7): the stop is the tail of an interrupted
  // write, whatever number of records is before it. A commit writes its
  // record and the end marker after it together, so either may be torn.
  bool tail = false;
};

// Checks one 4096-byte block as a journal record of `version` with sequence
// `expected_sequence`. Returns nothing when it is valid, else "bad record
// magic", "record length or sequence is invalid" or "record checksum or
// padding is invalid".
std::optional<std::string> record_fault(ConstByteSpan block, std::uint64_t expected_sequence, std::uint32_t version);

// Whether `block` is a whole record of `version` with a sequence below
// `expected_sequence`: a record left from an earlier use of the area, which
// sequences never restarting tell apart from the records of this use.
bool is_earlier_use(ConstByteSpan block, std::uint64_t expected_sequence, std::uint32_t version);

// Scans `area` on `member`. The records end (end found) at the first
// all-zero block, or (in an area used again) at a record of the area's
// earlier use right behind the last record: a crash between a record and its
// end marker leaves one there once an area is used a second time. Otherwise
// it stops at the first invalid record, "record sequence overflows" or, when
// every block of the area is a valid record, "journal has no zero end
// marker". Then it reads the one
// block after the stop: when that holds a valid record with the sequence its
// position carries, the stop is a hole in the journal (`gap`), since records
// are written in order and each is durable before the next. `failed_block`
// tells a stop at a block that fails the record check (a damaged or torn
// block) from the other errors. Throws only the member's read failures.
JournalScan scan_journal(const CheckerMember& member, const JournalArea& area, std::uint32_t version);

// Whether `block` ends the journal at a position whose record would carry
// `sequence`: an all-zero block, or in an area used again a record of its
// earlier use.
bool ends_journal(ConstByteSpan block, const JournalArea& area, std::uint64_t sequence, std::uint32_t version);

}  // namespace teskar::check
