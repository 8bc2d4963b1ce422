#pragma once
// Turning one journal operation into a change of a pool's in-memory state.
//
// This is the only code that changes the file table, file IDs, root
// metadata, data tails, free space and checksum roots after open: commit
// calls it right after a record is durable on every member, recovery for
// every record it replays, so a replay rebuilds exactly the running state.
// Every operation is decoded, checked against the current state and refused
// as corrupt when it does not fit. Call with the pool's mutex held (or while
// the open still owns the pool).

#include "lib/core/coding.h"

namespace teskar {

struct Pool;

// Throws Error(Corrupted) with the operation's refusal messages ("unsupported
// journal operation", "invalid create journal entry", "invalid v4 write
// extent", "v4 write reuses a live data block", ...), the payload cursor's
// "truncated journal payload" / "invalid journal payload length", the path
// validators' Error(InvalidName), and the file table lookups' Error(NotFound)
// / Error(Unsupported). Callers treat every failure as fatal for the pool:
// some refusals come after part of the state has changed.
void apply_operation(Pool& pool, ConstByteSpan payload);

}  // namespace teskar
