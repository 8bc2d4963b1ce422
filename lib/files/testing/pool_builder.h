#pragma once
// In-memory pools for unit tests: members over empty MemoryDevices that only
// record a size, so no test allocates a member's worth of bytes. Tests fill
// the file table, data tails and free ranges directly; nothing here checks
// the pool's invariants.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/memory_device.h"
#include "lib/layout/geometry.h"
#include "lib/layout/pool.h"

namespace teskar::testing {

// A pool of `version` whose member k records size member_sizes[k]. Every
// data tail sits at the data start; the table and free ranges are empty.
inline std::unique_ptr<Pool> make_pool(std::uint32_t version, const std::vector<std::uint64_t>& member_sizes) {
  auto pool = std::make_unique<Pool>(geometry_for_version(version));
  for (std::size_t k = 0; k < member_sizes.size(); ++k) {
    auto member = std::make_unique<PoolMember>(std::make_unique<MemoryDevice>(0), Hooks::Disabled);
    member->index = static_cast<std::uint8_t>(k);
    member->size = member_sizes[k];
    member->count = static_cast<std::uint8_t>(member_sizes.size());
    member->identity[0] = static_cast<std::uint8_t>(k + 1);
    pool->members.push_back(std::move(member));
    MemberSpace space;
    space.data_tail = pool->geometry->data_start;
    pool->space.push_back(std::move(space));
  }
  return pool;
}

// A pool of `members` members of the version's minimum size.
inline std::unique_ptr<Pool> make_pool(std::uint32_t version, std::size_t members = 2) {
  const std::uint64_t size = geometry_for_version(version).min_member_size;
  return make_pool(version, std::vector<std::uint64_t>(members, size));
}

// The physical offset of data block `n` of any member.
inline std::uint64_t data_block(const Pool& pool, std::uint64_t n) {
  return pool.geometry->data_start + n * pool.geometry->block_size;
}

// The end of member k's data area.
inline std::uint64_t member_data_end(const Pool& pool, std::size_t k) {
  return data_end(pool.members[k]->size, *pool.geometry);
}

// Leaves member k exactly `n` blocks of never-used room above its data tail.
inline void set_tail_room(Pool& pool, std::size_t k, std::uint64_t n) {
  pool.space[k].data_tail = member_data_end(pool, k) - n * pool.geometry->block_size;
}

// `n` blocks in bytes.
inline std::uint64_t blocks(const Pool& pool, std::uint64_t n) { return n * pool.geometry->block_size; }

// Inserts an entry of `kind` at `path`; in v6 it takes the next file ID and
// is recorded in the file-ID index. Returns the entry in the table.
inline FileEntry& add_entry(Pool& pool, const std::string& path, EntryKind kind, std::uint64_t size = 0) {
  FileEntry entry;
  entry.path = path;
  entry.size = size;
  entry.kind = kind;
  if (pool.tree()) {
    entry.file_id = pool.next_file_id++;
    entry.attributes = kind == EntryKind::Directory ? kDirectoryAttribute : 0x80;
    pool.ids[entry.file_id] = path;
  }
  return pool.files.insert_or_assign(path, std::move(entry)).first->second;
}

inline FileEntry& add_file(Pool& pool, const std::string& path, std::uint64_t size = 0) {
  return add_entry(pool, path, EntryKind::File, size);
}

inline FileEntry& add_directory(Pool& pool, const std::string& path) {
  return add_entry(pool, path, EntryKind::Directory);
}

// Adds a v4-v6 extent to `entry` and grows its size to cover it.
inline void add_extent(FileEntry& entry, const Extent& extent) {
  entry.extents[extent.logical_offset] = extent;
  if (entry.size < extent.logical_offset + extent.length) entry.size = extent.logical_offset + extent.length;
}

}  // namespace teskar::testing
