#pragma once
// Rebuilding the metadata of a version 1 to 3 pool: its single journal area
// is compared across the members and replayed from its first record.

namespace teskar {

struct Pool;

// Scans every member's journal area, finds the records that every member
// holds identically from the start (the first position where any copy
// differs from member 0's ends them), and replays those of member 0 in
// order. When any scan stopped at a damaged record or any member holds more
// than the common records, the incomplete-final-commit flag is set, and a
// version 2 or 3 pool becomes read-only; a version 1 pool stays writable and
// its next commit overwrites what lies behind the common records. Writes
// nothing.
// REQUIRES: the members assembled by index and the rest of the pool in its
// initial state; the open still owns the pool.
// A member whose journal goes on after a lost block (from version 2 on, a
// block that ends its scan followed by the record its position carries) is
// refused with Error(Corrupted, "journal has a gap after record " + N), never
// read as ending there. Throws the device read failures and apply_operation's
// refusals; the pool is then discarded.
void replay_legacy_journal(Pool& pool);

}  // namespace teskar
