#pragma once
// Data-space bookkeeping (versions 4 to 6): free ranges below each member's
// data tail, the checkpoint used ranges of v6, and placement of new extents.
// Call with the pool's mutex held (or while the open still has the pool to
// itself).
//
// Offsets are physical byte offsets from the start of a member; lengths are
// bytes. Whatever an extent's length, it occupies whole blocks on its member.

#include <cstdint>
#include <vector>

#include "lib/files/file_entry.h"
#include "lib/journal/free_ranges.h"

namespace teskar {

struct Pool;

// The blocks `extent` occupies on its member:
// [physical_offset, physical_offset + round_up_to_block(length)).
ByteRange occupied_range(const Extent& extent, std::uint64_t block_size);

// Makes [start, start + length) free, merged with touching neighbours; total
// grows by `length`. A zero length does nothing.
// Throws Error(Corrupted, "overlapping free ranges") when any byte of the
// range is free already; nothing changes then.
void add_free_range(FreeRanges& ranges, std::uint64_t start, std::uint64_t length);

// Takes [start, start + length) out of free space when it lies wholly inside
// one free range and returns true (the remainders on either side stay free);
// otherwise changes nothing and returns false. A zero length returns true.
bool take_free_range(FreeRanges& ranges, std::uint64_t start, std::uint64_t length);

// Frees the blocks of a released extent on `member`. In v6 the parts inside
// the member's checkpoint used ranges stay reserved until the next checkpoint
// rebuilds free space; in v4 and v5 everything is free at once.
// Throws as add_free_range.
void release_range(Pool& pool, std::uint8_t member, std::uint64_t start, std::uint64_t length);

// Recomputes every member's free ranges: exactly the blocks between the data
// start and the data tail that no extent occupies. All or nothing: on failure
// no member's free ranges have changed.
// Throws Error(Corrupted, "v4 checkpoint has overlapping data blocks") when two
// extents share a block or one lies outside [data start, data tail).
void rebuild_free_space(Pool& pool);

// v6: sets every member's checkpoint used ranges to the blocks the file
// table's extents occupy now, sorted and merged.
void snapshot_used_ranges(Pool& pool);

// Proposes new extents covering [span_start, span_start + span_length) of
// `file`, in logical order and without gaps, each a whole number of blocks on
// one member. Changes nothing in the pool: applying the write record takes
// the space (an extent at its member's data tail advances the tail, any other
// lies inside one free range).
// Placement, piece by piece: the tail of the member where the file's last
// extent ends (first piece only), else the smallest unused free range that
// takes the rest, else the roomiest tail that takes the rest, else the
// largest tail or unused free range. A free range gets at most one extent per
// call.
// REQUIRES: span_start and span_length are multiples of the block size, and
// 0 < span_length < 2^32 (a record's span length is 32 bits).
// Throws Error(NoDataSpace, "pool is out of data space"),
// Error(MetadataFull, "v4 write is too fragmented for one record") beyond 64
// extents in v6 or 180 in v4 and v5,
// Error(Corrupted, "unaligned v4 free range") when a chosen piece gives less
// than a block or not a whole number of blocks.
std::vector<Extent> allocate_extents(const Pool& pool, const FileEntry& file, std::uint64_t span_start,
                                     std::uint64_t span_length);

}  // namespace teskar
