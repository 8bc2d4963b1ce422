#pragma once
// Data-space bookkeeping (versions 4 to 6): free ranges below each member's
// data tail, the checkpoint used ranges of v6, and placement of new extents.
// Call with the pool's mutex held.

#include <cstdint>
#include <vector>

#include "lib/files/file_entry.h"
#include "lib/journal/free_ranges.h"

namespace teskar {

struct Pool;

// Makes [start, start + length) free, merged with touching neighbours.
// Throws Error(Corrupted, "overlapping free ranges").
void add_free_range(FreeRanges& ranges, std::uint64_t start, std::uint64_t length);

// Takes [start, start + length) out of free space when it lies wholly inside
// one free range and returns true; otherwise changes nothing and returns false.
bool take_free_range(FreeRanges& ranges, std::uint64_t start, std::uint64_t length);

// Frees the blocks of a released extent; in v6 those inside the member's
// checkpoint used ranges stay reserved until the next checkpoint.
// Throws as add_free_range.
void release_range(Pool& pool, std::uint8_t member, std::uint64_t start, std::uint64_t length);

// Recomputes every member's free ranges from its data tail and the file table.
// Throws Error(Corrupted, "v4 checkpoint has overlapping data blocks").
void rebuild_free_space(Pool& pool);

// v6: recomputes every member's checkpoint used ranges from the file table.
void snapshot_used_ranges(Pool& pool);

// Proposes new extents covering [span_start, span_start + span_length) of
// `file`, in logical order. Changes nothing in the pool.
// Throws Error(NoDataSpace, "pool is out of data space"),
// Error(MetadataFull, "v4 write is too fragmented for one record"),
// Error(Corrupted, "unaligned v4 free range").
std::vector<Extent> allocate_extents(const Pool& pool, const FileEntry& file, std::uint64_t span_start,
                                     std::uint64_t span_length);

}  // namespace teskar
