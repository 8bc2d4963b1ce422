/*
 * Checks data blocks against their CRC-64/XZ checksums and prepares the checksum pages a v6 write
 * needs. Reads go through verify_v6 or verify_v5, which either read the data themselves or take
 * bytes the caller has read, compare each block with its entry, and then either throw Corrupted at
 * the first damage or collect block indexes. build_v6_pages drafts one next page for each touched
 * (member, group) from the group's good active page. The checkpoint helpers make sure the last
 * checkpoint no longer selects a slot before a page is written into it.
 */
#include "lib/files/data_checksums.h"

#include <algorithm>
#include <map>
#include <string>

#include "lib/core/block.h"
#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/journal/commit.h"
#include "lib/journal/group_commit.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// There is one CRC-64 per block, so a 4096-byte page holds the entries of all 512 blocks of a
// group.
constexpr std::uint64_t kEntrySize = 8;

// Counts blocks from the start of the data area: data_start + 3 * 4096 gives 3. The physical
// offset must not lie below data_start.
std::uint64_t block_index(const Pool& pool, std::uint64_t physical) {
  return (physical - pool.geometry->data_start) / kBlockSize;
}

std::uint64_t crc_of_block(ConstByteSpan bytes, std::uint64_t block) {
  return crc64_xz(bytes.subspan(block * kBlockSize, kBlockSize));
}

[[noreturn]] void corrupted(const std::string& message) { throw Error(ErrorCode::Corrupted, message); }

std::string member_group(std::uint8_t member, std::uint64_t group) {
  return std::to_string(member) + " group " + std::to_string(group);
}

// Reads the active page of (member, group) when its root exists and the page
// matches the root's CRC.
bool read_good_page(Pool& pool, std::uint8_t member, std::uint64_t group, Bytes& page) {
  // No root means the group has never had a page. With a root, the slot it names is read into
  // page, which keeps the bytes read even when the CRC check then fails.
  const ChecksumRoots& roots = pool.space[member].checksum_roots;
  const auto root = roots.find(group);
  if (root == roots.end()) return false;
  page.resize(kBlockSize);
  pool.members[member]->read(v6_page_offset(pool, member, group, root->second.slot), page);
  return crc64_xz(page) == root->second.page_crc;
}

void check_read_length(ByteSpan target, const char* message) {
  if (target.empty() || target.size() % kBlockSize != 0) throw Error(ErrorCode::Unsupported, message);
}

// Whether the verifying functions read the data blocks themselves or the
// caller has read them already.
enum class DataRead { Here, ByCaller };

// Verifies `count` blocks that lie inside one group, starting at `first`.
void verify_group_step(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target, std::uint64_t first,
                       std::uint64_t count, std::vector<std::uint64_t>* issues, DataRead data_read) {
  // The caller hands in a run that stays inside one group, so one page holds the entries of all
  // count blocks, starting at entry k % kBlocksPerGroup.
  const std::uint64_t k = block_index(pool, physical);
  const std::uint64_t group = k / kBlocksPerGroup;
  Bytes page;
  if (!read_good_page(pool, member, group, page)) {
    if (!issues) corrupted("v6 checksum page is missing or damaged on member " + member_group(member, group));
    // With an issue list, every block of the run is reported, and since nothing can be checked its
    // data is not read.
    for (std::uint64_t i = 0; i < count; ++i) issues->push_back(first + i);
    return;
  }
  const ByteSpan blocks = target.subspan(first * kBlockSize, count * kBlockSize);
  if (data_read == DataRead::Here) pool.members[member]->read(physical, blocks);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Example: k = 1030 lies in group 2 at entry 6, so block i of the run is checked against the
    // u64 at byte (6 + i) * 8 of the page.
    if (crc_of_block(blocks, i) == load_u64(page, (k % kBlocksPerGroup + i) * kEntrySize)) continue;
    if (!issues) {
      corrupted("v6 data checksum mismatch on member " + std::to_string(member) + " at physical offset " +
                std::to_string(physical + i * kBlockSize));
    }
    // Indexes count from the first block of target, not from the first block of this run.
    issues->push_back(first + i);
  }
}

// A page under construction: its slot and bytes.
struct PageDraft {
  std::uint8_t slot = 0;
  Bytes page;
};

PageDraft start_page(Pool& pool, std::uint8_t member, std::uint64_t group) {
  const ChecksumRoots& roots = pool.space[member].checksum_roots;
  const auto root = roots.find(group);
  // A group without a root has no page to keep, so the draft starts as zeros in slot 0.
  if (root == roots.end()) return {0, Bytes(kBlockSize, 0)};
  // The page a round in flight names may be the durable one as soon as the
  // round ends: neither slot may be written before.
  if (group_in_flight(pool, member, group)) refuse_during_round(pool);
  PageDraft draft{pool.space[member].next_page_slot(group), Bytes(kBlockSize, 0)};
  Bytes active;
  // The active page is copied so that the entries of blocks this write leaves alone survive into
  // the new page. A damaged page is tolerated only when no file extent on the member overlaps the
  // group; otherwise starting from zeros would lose the checksums of live blocks.
  if (read_good_page(pool, member, group, active)) {
    draft.page = std::move(active);
  } else if (group_has_live_data(pool, member, group)) {
    corrupted("v6 active checksum page is damaged on member " + member_group(member, group));
  }
  return draft;
}

}  // namespace

std::uint64_t v6_page_offset(const Pool& pool, std::uint8_t member, std::uint64_t group, std::uint8_t slot) {
  // Each group owns kGroupChecksumBytes of the member's checksum area, and slot 1 lies one block
  // after slot 0.
  return checksum_area_offset(pool.members[member]->size, *pool.geometry) + group * kGroupChecksumBytes +
         slot * kBlockSize;
}

std::uint64_t v5_entry_offset(const Pool& pool, std::uint8_t member, std::uint64_t physical) {
  // Consecutive blocks have consecutive entries, which lets verify_v5 fetch the entries of a whole
  // run in one read.
  return checksum_area_offset(pool.members[member]->size, *pool.geometry) + block_index(pool, physical) * kEntrySize;
}

namespace {

void verify_v6(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
               std::vector<std::uint64_t>* issues, DataRead data_read) {
  check_read_length(target, "invalid v6 checksum read length");
  const std::uint64_t total = target.size() / kBlockSize;
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t q = physical + done * kBlockSize;
    // Runs are cut at group boundaries: 4 blocks starting at block index 510 are checked as 2
    // blocks of group 0, then 2 blocks of group 1.
    const std::uint64_t count = std::min(kBlocksPerGroup - block_index(pool, q) % kBlocksPerGroup, total - done);
    verify_group_step(pool, member, q, target, done, count, issues, data_read);
    done += count;
  }
}

void verify_v5(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
               std::vector<std::uint64_t>* issues, DataRead data_read) {
  check_read_length(target, "invalid v5 checksum read length");
  const std::uint64_t count = target.size() / kBlockSize;
  PoolMember& device = *pool.members[member];
  if (data_read == DataRead::Here) device.read(physical, target);
  Bytes entries(count * kEntrySize);
  device.read(v5_entry_offset(pool, member, physical), entries);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (crc_of_block(target, i) == load_u64(entries, i * kEntrySize)) continue;
    if (!issues) {
      corrupted("v5 data checksum mismatch on member " + std::to_string(member) + " at physical offset " +
                std::to_string(physical + i * kBlockSize));
    }
    issues->push_back(i);
  }
}

}  // namespace

void verify_v6_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
                      std::vector<std::uint64_t>* issues) {
  verify_v6(pool, member, physical, target, issues, DataRead::Here);
}

void verify_v5_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
                      std::vector<std::uint64_t>* issues) {
  verify_v5(pool, member, physical, target, issues, DataRead::Here);
}

// Always collects issues instead of throwing on damage, and never reads the data again; the pool's
// checksum mode picks the v6 or the v5 path.
void check_read_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan data,
                       std::vector<std::uint64_t>& issues) {
  if (pool.checksums() == DataChecksums::Groups) {
    verify_v6(pool, member, physical, data, &issues, DataRead::ByCaller);
  } else {
    verify_v5(pool, member, physical, data, &issues, DataRead::ByCaller);
  }
}

void verify_blocks(Pool& pool, std::uint8_t member, std::uint64_t physical, ByteSpan target,
                   std::vector<std::uint64_t>* issues) {
  if (pool.checksums() == DataChecksums::Groups) {
    verify_v6_blocks(pool, member, physical, target, issues);
  } else {
    verify_v5_blocks(pool, member, physical, target, issues);
  }
}

std::vector<PageUpdate> build_v6_pages(Pool& pool, const std::vector<Extent>& extents, ConstByteSpan scratch,
                                       std::uint64_t span_start) {
  // Keyed by (member, group), so a group touched by several extents is drafted once and holds
  // every new CRC, and the result comes out ordered by member, then group.
  std::map<std::pair<std::uint8_t, std::uint64_t>, PageDraft> drafts;
  for (const Extent& extent : extents) {
    const std::uint64_t blocks = round_up_to_block(extent.length, kBlockSize) / kBlockSize;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint64_t k = block_index(pool, extent.physical_offset) + b;
      const auto key = std::make_pair(extent.member, k / kBlocksPerGroup);
      auto it = drafts.find(key);
      if (it == drafts.end()) it = drafts.emplace(key, start_page(pool, key.first, key.second)).first;
      // x is the block's logical offset and scratch starts at span_start: with span_start 8192 and
      // an extent at logical 12288, block b = 1 has x = 16384, and its bytes begin 8192 bytes into
      // scratch.
      const std::uint64_t x = extent.logical_offset + b * kBlockSize;
      store_u64(it->second.page, (k % kBlocksPerGroup) * kEntrySize,
                crc64_xz(scratch.subspan(x - span_start, kBlockSize)));
    }
  }
  // Checked only after every draft is built, so a damaged-page or in-flight-round failure from
  // start_page is reported first.
  if (drafts.size() > kMaxPagesPerWrite) {
    throw Error(ErrorCode::MetadataFull, "v6 write touches too many checksum groups");
  }
  std::vector<PageUpdate> pages;
  for (auto& [key, draft] : drafts) {
    // The CRC is taken after all entries are stored, so it covers the page exactly as it will be
    // written.
    const std::uint64_t crc = crc64_xz(draft.page);
    pages.push_back({key.first, key.second, draft.slot, crc, std::move(draft.page)});
  }
  return pages;
}

namespace {

// A page is in the way when the last checkpoint recorded its slot as the group's active one and
// the group is not in groups_moved_durably; one such page is enough.
bool selected_by_checkpoint(const Pool& pool, const std::vector<PageUpdate>& pages) {
  for (const PageUpdate& p : pages) {
    const MemberSpace& space = pool.space[p.member];
    const auto it = space.checkpoint_slots.find(p.group);
    if (it != space.checkpoint_slots.end() && it->second == p.slot && !space.groups_moved_durably.contains(p.group)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void write_checkpoint_for_write(Pool& pool) {
  refuse_during_round(pool);
  try {
    write_checkpoint(pool);
  } catch (const Error& e) {
    if (e.code() != ErrorCode::MetadataFull) pool.writable = false;
    throw;
  } catch (...) {
    pool.writable = false;
    throw;
  }
}

bool checkpoint_before_pages(Pool& pool, const std::vector<PageUpdate>& pages) {
  // Nothing is written when no slot in pages is still selected.
  if (!selected_by_checkpoint(pool, pages)) return false;
  write_checkpoint_for_write(pool);
  return true;
}

void release_checkpoint_pages(Pool& pool, const std::vector<PageUpdate>& pages) {
  if (!checkpoint_before_pages(pool, pages)) return;
  // If even the fresh checkpoint selects a slot about to be written, writing the page would
  // overwrite one that checkpoint names, so this throws instead.
  if (selected_by_checkpoint(pool, pages)) corrupted("v6 checksum page is still selected by the checkpoint");
}

void remember_checkpoint_slots(Pool& pool) {
  for (MemberSpace& space : pool.space) {
    // Both sets are rebuilt from scratch. Groups without a root get no entry, so
    // selected_by_checkpoint never holds for them until a later call records their slots.
    space.checkpoint_slots.clear();
    space.groups_moved_durably.clear();
    for (const auto& [group, root] : space.checksum_roots) space.checkpoint_slots.emplace(group, root.slot);
  }
}

bool group_has_live_data(const Pool& pool, std::uint8_t member, std::uint64_t group) {
  // The group's range is [start, end), clipped at the member's data end when the last group is
  // shorter than kBlocksPerGroup blocks. Extents are rounded up to whole blocks, and they overlap
  // the group when the two half-open ranges intersect.
  const std::uint64_t start = pool.geometry->data_start + group * kBlocksPerGroup * kBlockSize;
  const std::uint64_t end =
      std::min(start + kBlocksPerGroup * kBlockSize, data_end(pool.members[member]->size, *pool.geometry));
  for (const auto& [path, entry] : pool.files) {
    for (const auto& [logical, extent] : entry.extents) {
      if (extent.member != member) continue;
      const std::uint64_t extent_end = extent.physical_offset + round_up_to_block(extent.length, kBlockSize);
      if (extent.physical_offset < end && extent_end > start) return true;
    }
  }
  return false;
}

}  // namespace teskar
