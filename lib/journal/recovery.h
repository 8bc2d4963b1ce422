#pragma once
// Rebuilds an assembled pool's metadata from its members.

namespace teskar {

struct Pool;

// Called by the open with the members placed by index and the rest of the
// pool in its initial state. Selects and loads the common checkpoint, compares
// and replays the journal copies, and sets the commit state and flags.
// A degraded open's stand-ins for missing members (PoolMember::missing) are
// left out: the members present decide, by the same rules.
// Throws Error with the open's recovery messages; the pool is then discarded.
// A member whose journal goes on after a lost block (a zeroed or damaged
// block followed by the record its position carries) fails with
// Error(Corrupted, "journal has a gap after record " + the sequence of the
// last record before it). A replayed record that fails validation other than
// as Corrupted fails with Error(Corrupted, "journal record at offset " + X +
// ": " + reason).
void recover_pool(Pool& pool);

}  // namespace teskar
