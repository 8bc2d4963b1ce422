#pragma once
// Data-block checksums of versions 5 and 6.
//
// v5 keeps one flat table of CRC-64 entries at the end of each member. v6
// groups blocks by 512; each group has two page slots, and the checksum root
// (active slot and the page's own CRC) says which page is current. A write
// builds the group's next page in the inactive slot and the write record names
// it, so a page that a committed state points at is never overwritten in place.
// Call everything here with the pool's mutex held.

#include <cstdint>
#include <vector>

#include "lib/core/coding.h"
#include "lib/files/file_entry.h"

namespace teskar {

struct Pool;

// One new v6 checksum page produced by a write.
struct PageUpdate {
  std::uint8_t member = 0;
  std::uint64_t group = 0;
  std::uint8_t slot = 0;
  std::uint64_t page_crc = 0;
  Bytes page;  // 4096 bytes
};

inline constexpr std::size_t kMaxPagesPerWrite = 255;

// Offset of the v6 page slot `slot` of `group` on `member`.
std::uint64_t v6_page_offset(const Pool& pool, std::uint8_t member, std::uint64_t group, std::uint8_t slot);

// Offset of the v5 table entry of the block at `physical` on `member`.
std::uint64_t v5_entry_offset(const Pool& pool, std::uint8_t member, std::uint64_t physical);

// Verified reads go in runs of at most this many blocks (1 MiB).
inline constexpr std::uint64_t kMaxVerifiedRunBlocks = 256;

// verify_v6_blocks in a v6 pool, verify_v5_blocks in a v5 pool.
void verify_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
                   std::vector<std::uint64_t>* issues = nullptr);

// Fills `target` (a non-zero multiple of 4096 bytes) with the blocks at
// `physical` and verifies each against its checksum. With `issues`, damaged
// blocks are appended as indexes counted from the first block and the read
// goes on (blocks of a group without a good page are left untouched);
// without, the first damage throws Error(Corrupted) "v6 data checksum
// mismatch on member M at physical offset X" or "v6 checksum page is missing
// or damaged on member M group G".
// Throws Error(Unsupported, "invalid v6 checksum read length").
void verify_v6_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
                      std::vector<std::uint64_t>* issues = nullptr);

// As verify_blocks with an issue list, for blocks the caller already read
// into `data` from `physical` on `member`: checks them against the
// checksums that hold now and reads only checksum pages or table entries.
// Appends damaged blocks to `issues` (every block of a group without a good
// page). Throws as verify_blocks.
void check_read_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan data,
                       std::vector<std::uint64_t>& issues);

// As verify_v6_blocks against the v5 table: "invalid v5 checksum read
// length", "v5 data checksum mismatch on member M at physical offset X".
void verify_v5_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
                      std::vector<std::uint64_t>* issues = nullptr);

// The next checksum page of every group that `extents` touch, with the CRC of
// each new block taken from `scratch` (the span's bytes, starting at logical
// offset `span_start`). Ordered by member, then group.
// Throws Error(Corrupted, "v6 active checksum page is damaged on member M
// group G") while the group holds live data, Error(MetadataFull, "v6 write
// touches too many checksum groups") from 256 pages on.
std::vector<PageUpdate> build_v6_pages(Pool& pool, const std::vector<Extent>& extents, ConstByteSpan scratch,
                                       std::uint64_t span_start);

// Makes sure the last checkpoint selects none of the slots `pages` are about
// to be written to, writing a checkpoint first when one does. A checkpoint
// failure other than MetadataFull turns the pool read-only.
// Throws Error(Corrupted, "v6 checksum page is still selected by the
// checkpoint") and the checkpoint's failures.
void release_checkpoint_pages(Pool& pool, const std::vector<PageUpdate>& pages);

// The first step of release_checkpoint_pages: writes a checkpoint when the
// last one selects a slot of `pages`, and says whether it did (the pages
// must then be chosen again when staged operations had switched their
// groups). Throws as write_checkpoint_for_write.
bool checkpoint_before_pages(Pool& pool, const std::vector<PageUpdate>& pages);

// Writes a checkpoint for the write path: a MetadataFull failure leaves the
// pool writable, any other turns it read-only; both are rethrown.
void write_checkpoint_for_write(Pool& pool);

// Records every member's current checksum roots as the slots the checkpoint
// just written or loaded selects.
void remember_checkpoint_slots(Pool& pool);

// Whether any extent of any file on `member` overlaps the blocks of `group`.
bool group_has_live_data(const Pool& pool, std::uint8_t member, std::uint64_t group);

}  // namespace teskar
