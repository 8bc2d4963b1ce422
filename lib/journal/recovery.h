#pragma once
// Rebuilds an assembled pool's metadata from its members.

namespace teskar {

struct Pool;

// Called by the open with the members placed by index and the rest of the
// pool in its initial state. Selects and loads the common checkpoint, compares
// and replays the journal copies, and sets the commit state and flags.
// Throws Error with the open's recovery messages; the pool is then discarded.
void recover_pool(Pool& pool);

}  // namespace teskar
