/*
 * Finds which bytes of a pool's files lie on missing members. find_lost_data takes the pool's
 * mutex and makes one pass over the table, summing each file's extents that sit on a missing
 * member, clipped at the file size. missing_member_in_range runs under the caller's lock and looks
 * only at the extents near a byte range.
 */
#include "lib/files/lost_data.h"

#include <algorithm>
#include <mutex>

#include "lib/layout/pool.h"

namespace teskar {
namespace {

// The bytes of `extent` below `size`.
std::uint64_t live_length(const Extent& extent, std::uint64_t size) {
  // An extent that starts at or past the size holds no live bytes. For example, an extent at 8000
  // in a file of size 5000 counts 0.
  if (extent.logical_offset >= size) return 0;
  return std::min<std::uint64_t>(extent.length, size - extent.logical_offset);
}

std::uint64_t lost_bytes_of(const Pool& pool, const FileEntry& entry) {
  std::uint64_t lost = 0;
  for (const auto& [logical, extent] : entry.extents) {
    if (pool.members[extent.member]->missing) lost += live_length(extent, entry.size);
  }
  return lost;
}

}  // namespace

LostData find_lost_data(const Pool& pool) {
  std::lock_guard guard(pool.lock);
  LostData data;
  for (const auto& [path, entry] : pool.files) {
    if (entry.kind != EntryKind::File) continue;
    const std::uint64_t lost = lost_bytes_of(pool, entry);
    if (lost == 0) {
      data.whole_files += 1;
      data.whole_bytes += entry.size;
    } else {
      data.files.push_back({path, entry.size, lost});
    }
  }
  return data;
}

std::optional<std::uint8_t> missing_member_in_range(const Pool& pool, const FileEntry& entry, std::uint64_t offset,
                                                    std::uint64_t length) {
  const std::uint64_t end = offset + length;
  auto it = entry.extents.upper_bound(offset);
  // The extent that starts before `offset` may still cover it, so the search steps back one entry
  // from the first key above it.
  if (it != entry.extents.begin()) --it;
  for (; it != entry.extents.end() && it->second.logical_offset < end; ++it) {
    const Extent& x = it->second;
    // A zero-length range overlaps nothing, so it never reports a member.
    const bool overlaps = x.logical_offset + x.length > offset && length != 0;
    if (overlaps && pool.members[x.member]->missing) return x.member;
  }
  return std::nullopt;
}

}  // namespace teskar
