/*
 * Read-only queries on the pool's file table and space accounting, each holding pool.lock for its
 * whole run. Lookups go through find_entry and entry_by_id, listings walk the ordered table, and
 * the space figures combine each member's data end with its data tail, its free ranges and the
 * blocks that entries' extents occupy. Version thresholds gate the features: v6 for directories,
 * file IDs and root metadata, and v4 for reusable free ranges.
 */
#include "lib/files/queries.h"

#include <mutex>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/files/file_table.h"
#include "lib/journal/group_commit.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

constexpr std::uint32_t kTreeVersion = 6;        // directories, file IDs, root metadata
constexpr std::uint32_t kFreeRangeVersion = 4;   // space below the tail is reused

using Guard = std::lock_guard<std::mutex>;

// The entry's metadata under `path`, without first copying the entry's own
// path.
FileInfo info_with_path(const FileEntry& entry, std::string_view path) {
  FileInfo info;
  info.path = path;
  info.size = entry.size;
  info.placement = entry.placement;
  info.file_id = entry.file_id;
  info.kind = entry.kind;
  info.attributes = entry.attributes;
  info.creation_time = entry.creation_time;
  info.last_access_time = entry.last_access_time;
  info.last_write_time = entry.last_write_time;
  info.change_time = entry.change_time;
  return info;
}

// The checks that list_directory and is_directory_empty share.
void require_directory(const Pool& pool, std::string_view path) {
  if (pool.version() < kTreeVersion) throw Error(ErrorCode::Unsupported, "directories require v6");
  // The empty path is the root, which has no table entry to look up. The version check runs before
  // any lookup, and find_entry's NotFound comes before the kind check, which gives the documented
  // throw order.
  if (path.empty()) return;
  if (find_entry(pool, path).kind != EntryKind::Directory) {
    throw Error(ErrorCode::Unsupported, "path is not a directory");
  }
}

std::uint64_t member_data_end(const Pool& pool, std::size_t k) {
  return data_end(pool.members[k]->size, *pool.geometry);
}

// The blocks `entry`'s data occupies, in bytes. Call with the pool's mutex held.
std::uint64_t occupied_bytes(const Pool& pool, const FileEntry& entry) {
  const std::uint64_t block = pool.geometry->block_size;
  if (entry.kind == EntryKind::Directory) return 0;
  // Before v4 an entry's size is rounded up to whole blocks: a 5000-byte file with 4096-byte
  // blocks counts 8192.
  if (pool.version() < kFreeRangeVersion) return round_up_to_block(entry.size, block);
  return extent_block_bytes(entry, block);
}

// The bytes between every member's data start and data end. Call with the
// pool's mutex held.
std::uint64_t data_capacity(const Pool& pool) {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < pool.member_count(); ++k) total += member_data_end(pool, k) - pool.geometry->data_start;
  return total;
}

}  // namespace

std::vector<FileInfo> list_files(const Pool& pool) {
  Guard guard(pool.lock);
  std::vector<FileInfo> infos;
  infos.reserve(pool.files.size());
  for (const auto& [path, entry] : pool.files) infos.push_back(entry.info());
  return infos;
}

std::vector<FileInfo> list_directory(const Pool& pool, std::string_view path) {
  Guard guard(pool.lock);
  require_directory(pool, path);
  const std::string prefix = child_prefix(path);
  std::vector<FileInfo> infos;
  // lower_bound(prefix) starts at the first key not below "dir/", so a sibling such as "x.y"
  // (where '.' sorts before '/') is skipped. next_child then moves on in table order.
  auto it = next_child(pool.files, prefix, pool.files.lower_bound(prefix));
  while (it != pool.files.end()) {
    // Only the last component is kept, so callers get names relative to the listed directory.
    infos.push_back(info_with_path(it->second, last_component(it->first)));
    it = next_child(pool.files, prefix, std::next(it));
  }
  return infos;
}

FileInfo root_info(const Pool& pool) {
  Guard guard(pool.lock);
  if (pool.version() < kTreeVersion) throw Error(ErrorCode::Unsupported, "root metadata requires v6");
  return pool.root.info();
}

FileInfo file_info(const Pool& pool, std::string_view path) {
  Guard guard(pool.lock);
  return find_entry(pool, path).info();
}

std::string path_for_id(const Pool& pool, std::uint64_t id) {
  Guard guard(pool.lock);
  if (pool.version() < kTreeVersion) throw Error(ErrorCode::Unsupported, "file IDs require v6");
  // The root's ID is answered without the ID index; the root has no table entry.
  if (id == kRootFileId) return std::string();
  return entry_by_id(pool, id).path;
}

bool is_directory_empty(const Pool& pool, std::string_view path) {
  Guard guard(pool.lock);
  require_directory(pool, path);
  return !has_children(pool, path);
}

void flush(Pool& pool) {
  Guard guard(pool.lock);
  commit_staged(pool);
}

std::uint64_t total_bytes(const Pool& pool) {
  Guard guard(pool.lock);
  return data_capacity(pool);
}

std::uint64_t free_bytes(const Pool& pool) {
  Guard guard(pool.lock);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < pool.member_count(); ++k) {
    // This is the never-used room between the tail and the member's data end.
    total += member_data_end(pool, k) - pool.space[k].data_tail;
    // Free ranges count only from v4 on; on older pools the space below the tail is not reused.
    if (pool.version() >= kFreeRangeVersion) total += pool.space[k].free.total;
  }
  return total;
}

std::uint64_t allocated_bytes(const Pool& pool, std::string_view path) {
  Guard guard(pool.lock);
  return occupied_bytes(pool, find_entry(pool, path));
}

// Every block between a member's data start and its data end is either
// occupied by an extent or free once the next checkpoint has rebuilt free
// space.
std::uint64_t available_bytes(const Pool& pool) {
  // Called before the guard is taken because free_bytes locks the same non-recursive mutex. Pools
  // before v6 hold no released-but-reserved blocks, so free space is the whole answer.
  if (pool.version() < kTreeVersion) return free_bytes(pool);
  Guard guard(pool.lock);
  const std::uint64_t total = data_capacity(pool);
  std::uint64_t occupied = 0;
  // Every entry's occupied blocks are summed, whatever its path or kind; directories add 0.
  for (const auto& [path, entry] : pool.files) occupied += occupied_bytes(pool, entry);
  // This clamps at 0 instead of wrapping if the occupied blocks exceed capacity. Example: two
  // members of 32640 data blocks each, with one file holding 10 blocks, give (65280 - 10) blocks.
  return occupied < total ? total - occupied : 0;
}

bool has_incomplete_final_commit(const Pool& pool) {
  Guard guard(pool.lock);
  return pool.incomplete_final_commit;
}

}  // namespace teskar
