#pragma once
// Writing file bytes in versions 1 to 3: append-only. New bytes always go to
// never-used space at the members' data tails and are never read back; the
// file's write log records every write, and a read takes the newest bytes
// for each position. Space is never given back.

#include <cstdint>

#include "lib/core/coding.h"
#include "lib/files/file_entry.h"

namespace teskar {

struct Pool;

// Writes all of `buffer` at `offset` of `entry` and commits one record.
//   v1, v2: on the file's placement member at its data tail; v1 writes
//           exactly the given bytes, v2 pads them with zeros to whole blocks.
//   v3:     spread over the members with the most room, at most one piece
//           per member, each at that member's data tail; whole blocks come
//           straight from `buffer`, a final partial block through a
//           zero-padded block.
// The data is flushed on every member written before the record is
// committed, so a crash leaves either the old file or the new bytes.
// REQUIRES: the pool's mutex held; a version 1 to 3 pool; `buffer` not empty
// and below 4 GiB, offset + size within 64 bits; `entry` a file of the pool.
// Throws Error(NoDataSpace) "member is out of data space" (v1, v2) or "pool
// is out of data space" (v3), Error(PoolReadOnly, "pool is read-only after
// journal divergence or a failed write"), Error(MetadataFull, "metadata
// journal is full") (v3 before writing anything; v1, v2 from the commit),
// commit and device failures. Nothing is written before the first two; a
// device failure while the data is written turns the pool read-only.
std::uint64_t write_legacy_file(Pool& pool, const FileEntry& entry, std::uint64_t offset, ConstByteSpan buffer);

}  // namespace teskar
