/*
 * Decodes one journal operation from a payload and applies it to the pool's in-memory table, file
 * IDs, root entry and free space. apply_operation reads the code byte, and pool_has_operation
 * checks that the pool's format has that code. A per-operation function then decodes the rest from
 * the same cursor, checks it against the current state and calls refuse_operation, which throws
 * Error(Corrupted), on any mismatch. Tree pools also keep pool.ids in step with paths and stamp
 * parent times through touch_parent. Pools of version 4 and later give blocks back through
 * release_extent, and renames are planned in full before move_entries changes anything.
 */
#include "lib/journal/apply.h"

#include <limits>
#include <vector>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/files/file_table.h"
#include "lib/files/path.h"
#include "lib/files/posix_rules.h"
#include "lib/journal/allocation.h"
#include "lib/journal/apply_internal.h"
#include "lib/journal/operations.h"
#include "lib/journal/record_format.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {


// Runs after apply_create's placement and duplicate checks and before anything in the pool
// changes. The parent must be an existing directory, the kind 0 or 1, the time non-zero, and the
// directory bit must match the kind. next_file_id is capped at max-1 so the post-increment in
// apply_create cannot wrap to zero: at max-1 it hands out max-1 and leaves max.
void check_v6_create(const Pool& pool, const CreateOperation& op) {
  check_parent(pool, op.path);
  const bool directory = op.kind == static_cast<std::uint8_t>(EntryKind::Directory);
  const bool ok = op.kind <= 1 && op.time != 0 && pool.next_file_id >= kFirstFileId &&
                  pool.next_file_id <= std::numeric_limits<std::uint64_t>::max() - 1 &&
                  valid_stored_attributes(op.attributes) && ((op.attributes & kDirectoryAttribute) != 0) == directory;
  if (!ok) refuse_operation("invalid v6 create metadata");
}

void apply_create(Pool& pool, PayloadCursor& cursor) {
  const CreateOperation op = decode_create_operation(cursor);
  // Before version 3 a placement of 0 or 1 is accepted; from version 3 only kPlacementAnyMember
  // is. The duplicate check holds for every version, because emplace below would keep the old
  // entry rather than replace it.
  const bool placement_ok = pool.version() < 3 ? op.placement <= 1 : op.placement == kPlacementAnyMember;
  if (!placement_ok || pool.files.contains(op.path)) refuse_operation("invalid create journal entry");
  FileEntry entry;
  entry.path = op.path;
  entry.placement = op.placement;
  // Only tree pools give the entry an ID, kind, times and a parent stamp; other pools store path
  // and placement alone.
  if (pool.tree()) {
    check_v6_create(pool, op);
    entry.file_id = pool.next_file_id++;
    entry.kind = static_cast<EntryKind>(op.kind);
    entry.attributes = op.attributes;
    entry.creation_time = entry.last_access_time = entry.last_write_time = entry.change_time = op.time;
    if (pool.posix()) entry.posix = default_posix_metadata(entry.kind, entry.attributes);
    pool.ids[entry.file_id] = op.path;
    touch_parent(pool, op.path, op.time);
  }
  pool.files.emplace(op.path, std::move(entry));
}

// Cuts a v4-v6 file to `size`: the extent holding the new end keeps only its
// bytes before it, and every block past the cut is released.
void shrink_extents(Pool& pool, FileEntry& entry, std::uint64_t size) {
  // lower_bound finds the first extent starting at or after `size`; only the extent before it can
  // straddle the cut. Worked case: one 10000-byte extent (3 blocks) cut to 5000 keeps 5000 bytes
  // in 2 blocks and releases 4096 bytes from physical offset + 8192.
  auto it = entry.extents.lower_bound(size);
  if (it != entry.extents.begin()) {
    Extent& holder = std::prev(it)->second;
    // An extent that ends exactly at `size` is left whole.
    if (holder.logical_offset + holder.length > size) {
      // Both values are byte lengths rounded up to whole blocks, so only blocks the shortened
      // extent no longer touches are released.
      const std::uint64_t old_blocks = round_up_to_block(holder.length, kBlockSize);
      holder.length = static_cast<std::uint32_t>(size - holder.logical_offset);
      const std::uint64_t new_blocks = round_up_to_block(holder.length, kBlockSize);
      release_range(pool, holder.member, holder.physical_offset + new_blocks, old_blocks - new_blocks);
    }
  }
  // Every extent from here on starts at or past the new end and is released whole.
  while (it != entry.extents.end()) {
    release_extent(pool, it->second);
    it = entry.extents.erase(it);
  }
}

// v1-v3: drops the write-log entries from `size` on and cuts the others.
void shrink_write_log(FileEntry& entry, std::uint64_t size) {
  // Built fresh so dropped entries vanish and the rest keep their order; no blocks are released
  // for write-log pools.
  std::vector<Extent> kept;
  for (Extent e : entry.write_log) {
    if (e.logical_offset >= size) continue;
    if (e.logical_offset + e.length > size) e.length = static_cast<std::uint32_t>(size - e.logical_offset);
    kept.push_back(e);
  }
  entry.write_log = std::move(kept);
}

void apply_resize(Pool& pool, PayloadCursor& cursor) {
  const ResizeOperation op = decode_resize_operation(cursor);
  FileEntry& entry = find_entry(pool, op.path);
  // A tree resize needs a non-zero time and an entry has_data accepts; the tests show a directory
  // is refused here.
  if (pool.tree() && (op.time == 0 || !has_data(entry))) refuse_operation("invalid v6 truncate metadata");
  // Growing or keeping the size touches no extents; only the recorded size moves.
  if (op.new_size < entry.size) {
    // Version 4 and later keep extents that own blocks; older versions keep a write log.
    if (pool.version() >= 4) {
      shrink_extents(pool, entry, op.new_size);
    } else {
      shrink_write_log(entry, op.new_size);
    }
  }
  entry.size = op.new_size;
  if (pool.tree()) entry.last_write_time = entry.change_time = op.time;
}

void apply_delete(Pool& pool, PayloadCursor& cursor) {
  const DeleteOperation op = decode_delete_operation(cursor);
  // Looked up with find rather than find_entry, so a missing path is Corrupted and not NotFound.
  const auto it = pool.files.find(op.path);
  if (it == pool.files.end()) refuse_operation("invalid delete journal entry");
  FileEntry& entry = it->second;
  // A tree directory is deleted only when has_children finds nothing below it, so no entry is left
  // without a parent.
  if (pool.tree() && (op.time == 0 || (is_directory(entry) && has_children(pool, op.path)))) {
    refuse_operation("invalid v6 delete operation");
  }
  if (pool.version() >= 4) {
    for (const auto& [logical, extent] : entry.extents) release_extent(pool, extent);
  }
  // The ID goes before the erase below, because `entry` refers into the map.
  if (pool.tree()) {
    pool.ids.erase(entry.file_id);
    touch_parent(pool, op.path, op.time);
  }
  pool.files.erase(it);
}

// The destination's parent must be an existing directory, and find_entry throws NotFound for a
// missing source.
void check_v6_rename(const Pool& pool, const RenameOperation& op) {
  check_parent(pool, op.destination);
  const FileEntry& source = find_entry(pool, op.source);
  // The trailing slash keeps a sibling such as ab from counting as inside a, while a to a/x2 is
  // refused.
  const bool into_itself = is_directory(source) && op.destination.starts_with(op.source + "/");
  if (op.time == 0 || into_itself) refuse_operation("invalid v6 directory rename");
}

// The paths that move with `source`: itself and, for a directory, every
// entry below it, in table order.
std::vector<std::string> moving_paths(const Pool& pool, const std::string& source) {
  std::vector<std::string> paths{source};
  if (!is_directory(pool.files.at(source))) return paths;
  const std::string prefix = source + "/";
  // Keys with the prefix are contiguous in the sorted table, so the scan stops at the first key
  // without it. With a, a.b, a/x, a/x/y, ab: '.' sorts before '/', so lower_bound("a/") lands on
  // a/x and the scan ends at ab.
  for (auto it = pool.files.lower_bound(prefix); it != pool.files.end() && it->first.starts_with(prefix); ++it) {
    paths.push_back(it->first);
  }
  return paths;
}

// What a rename moves: each moving path and where it goes.
struct RenamePlan {
  // Table paths that move, the source first.
  std::vector<std::string> moving;
  // The new path of each moving path, at the same index.
  std::vector<std::string> targets;
};

// Every check of a tree rename, before anything changes. `replaced` is the
// destination a replacing rename removes first, which does not collide.
RenamePlan plan_v6_rename(const Pool& pool, const RenameOperation& op, const std::string* replaced = nullptr) {
  // Every check runs before any change, so a refused rename leaves the table as it was.
  check_v6_rename(pool, op);
  RenamePlan plan{moving_paths(pool, op.source), {}};
  for (const std::string& path : plan.moving) {
    // Each target swaps the source prefix for the destination: a/x/y under a renamed to c/a2
    // becomes c/a2/x/y.
    plan.targets.push_back(op.destination + path.substr(op.source.size()));
    const std::string& target = plan.targets.back();
    validate_v6_path(target);
    // A target that is itself a moving path is vacated by move_entries before anything is
    // inserted, so it is no collision; nor is the destination a replacing rename removes.
    const bool moves_too = target == op.source || target.starts_with(op.source + "/");
    const bool removed = replaced != nullptr && target == *replaced;
    if (pool.files.contains(target) && !moves_too && !removed) refuse_operation("rename destination collides");
  }
  return plan;
}

void move_entries(Pool& pool, const RenameOperation& op, const RenamePlan& plan) {
  const std::vector<std::string>& moving = plan.moving;
  const std::vector<std::string>& targets = plan.targets;
  std::vector<decltype(pool.files)::node_type> nodes;
  // All moving nodes leave the map before any returns, so a target equal to another moving path's
  // old key never meets that entry; extraction keeps each entry and only its key changes.
  for (const std::string& path : moving) nodes.push_back(pool.files.extract(path));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].key() = targets[i];
    FileEntry& entry = nodes[i].mapped();
    entry.path = targets[i];
    // Moved entries get only change_time; last_write_time stays as it was.
    entry.change_time = op.time;
    // ids maps each file ID to its current path, so every moved entry is repointed.
    pool.ids[entry.file_id] = targets[i];
    pool.files.insert(std::move(nodes[i]));
  }
  // Both the old and the new parent are stamped; within one directory the same parent is stamped
  // twice with the same time.
  touch_parent(pool, op.source, op.time);
  touch_parent(pool, op.destination, op.time);
}

void apply_v6_rename(Pool& pool, const RenameOperation& op) { move_entries(pool, op, plan_v6_rename(pool, op)); }

// The destination a replacing rename removes: a file in place of a file, an
// empty folder in place of a folder, never the source itself.
void check_replaced(const Pool& pool, const RenameOperation& op, const FileEntry& replaced) {
  const FileEntry& source = find_entry(pool, op.source);
  const bool same_kind = is_directory(source) == is_directory(replaced);
  // A directory destination must have no children, matching delete's rule for tree pools.
  const bool ok = op.time != 0 && op.source != op.destination && same_kind &&
                  !(is_directory(replaced) && has_children(pool, op.destination));
  if (!ok) refuse_operation("invalid replacing rename");
}

// Removes the destination as delete does and moves the source onto its name
// as rename does; both happen here or neither (every check comes first).
void apply_replacing_rename(Pool& pool, PayloadCursor& cursor) {
  const RenameOperation op = decode_rename_operation(cursor);
  // With nothing at the destination this is an ordinary tree rename.
  const auto replaced = pool.files.find(op.destination);
  if (replaced == pool.files.end()) {
    apply_v6_rename(pool, op);
    return;
  }
  check_replaced(pool, op, replaced->second);
  // Planned while the destination still exists, passing it as `replaced` so its own name is no
  // collision; a moved child that meets any other entry is still refused.
  const RenamePlan plan = plan_v6_rename(pool, op, &op.destination);
  // Release, ID removal and erase follow apply_delete for a tree entry, but the parent stamp is
  // left to move_entries, which stamps the destination's parent.
  for (const auto& [logical, extent] : replaced->second.extents) release_extent(pool, extent);
  pool.ids.erase(replaced->second.file_id);
  // The destination must leave the table before move_entries inserts the source under that key,
  // since map insert never replaces an existing key.
  pool.files.erase(replaced);
  move_entries(pool, op, plan);
}

void apply_rename(Pool& pool, PayloadCursor& cursor) {
  const RenameOperation op = decode_rename_operation(cursor);
  // Refused for every version before the source is looked up.
  if (pool.files.contains(op.destination)) refuse_operation("invalid rename journal entry");
  if (pool.tree()) {
    apply_v6_rename(pool, op);
    return;
  }
  // Pools without a tree move just this one entry; extract returns an empty node when the source
  // is missing.
  auto node = pool.files.extract(op.source);
  if (node.empty()) refuse_operation("invalid rename journal entry");
  node.key() = op.destination;
  node.mapped().path = op.destination;
  pool.files.insert(std::move(node));
}

void apply_set_metadata(Pool& pool, PayloadCursor& cursor) {
  const SetMetadataOperation op = decode_set_metadata_operation(cursor);
  // The entry is found by file ID, not by path.
  FileEntry& entry = entry_by_id(pool, op.file_id);
  // kKeepAttributes leaves attributes and POSIX permissions untouched.
  if (op.attributes != operation_format::kKeepAttributes) {
    const bool directory_bit = (op.attributes & kDirectoryAttribute) != 0;
    // The directory bit must match the entry's current kind, so a file cannot become a directory
    // or back; attributes 0 fail valid_stored_attributes with the same message.
    if (!valid_stored_attributes(op.attributes) || directory_bit != is_directory(entry)) {
      refuse_operation("v6 entry type cannot change");
    }
    entry.attributes = op.attributes;
    // On POSIX pools the permissions are recomputed from the new attributes.
    if (pool.posix()) entry.posix.permissions = permissions_following(entry.kind, entry.posix.permissions, op.attributes);
  }
  // A zero time means keep the stored one, field by field.
  if (op.creation_time != 0) entry.creation_time = op.creation_time;
  if (op.last_access_time != 0) entry.last_access_time = op.last_access_time;
  if (op.last_write_time != 0) entry.last_write_time = op.last_write_time;
  if (op.change_time != 0) entry.change_time = op.change_time;
}

void apply_overwrite(Pool& pool, PayloadCursor& cursor) {
  const OverwriteOperation op = decode_overwrite_operation(cursor);
  FileEntry& entry = find_entry(pool, op.path);
  // A read-only file can be overwritten only on POSIX pools, where permissions decide instead of
  // the attribute. The data goes and the size drops to zero, but creation_time stays.
  const bool ok = op.time != 0 && has_data(entry) && (pool.posix() || !is_read_only(entry)) &&
                  valid_stored_attributes(op.attributes) && (op.attributes & kDirectoryAttribute) == 0;
  if (!ok) refuse_operation("invalid v6 overwrite operation");
  for (const auto& [logical, extent] : entry.extents) release_extent(pool, extent);
  entry.extents.clear();
  entry.size = 0;
  entry.attributes = op.attributes;
  if (pool.posix()) entry.posix.permissions = permissions_following(entry.kind, entry.posix.permissions, op.attributes);
  entry.last_write_time = entry.change_time = op.time;
}

}  // namespace

void refuse_operation(const char* message) { throw Error(ErrorCode::Corrupted, message); }

bool valid_stored_attributes(std::uint32_t attributes) {
  // Only bits inside 0xB7 may be set, and since 0x80 is the highest of them, the upper bound
  // admits 0x80 only with no other bit: 0x81 fails.
  return attributes != 0 && (attributes & ~0xB7U) == 0 && attributes <= 0x80;
}

FileEntry& parent_entry(Pool& pool, std::string_view path) {
  const std::string_view parent = parent_path(path);
  // An empty parent path means a top-level entry, whose parent is pool.root and not a table entry.
  return parent.empty() ? pool.root : find_entry(pool, parent);
}

void touch_parent(Pool& pool, std::string_view path, std::uint64_t time) {
  FileEntry& parent = parent_entry(pool, path);
  parent.last_write_time = parent.change_time = time;
}

void release_extent(Pool& pool, const Extent& extent) {
  // The length is rounded up to whole blocks, so a 5000-byte extent gives back two blocks.
  release_range(pool, extent.member, extent.physical_offset, round_up_to_block(extent.length, kBlockSize));
}

PosixMetadata default_posix_metadata(EntryKind kind, std::uint32_t attributes) {
  PosixMetadata posix;
  // Starts from 0755 or 0644 and lets permissions_following adjust them for the attributes.
  posix.permissions = kind == EntryKind::Directory ? 0755 : 0644;
  posix.permissions = permissions_following(kind, posix.permissions, attributes);
  return posix;
}

// Whether the pool's format has operation `code`.
bool pool_has_operation(const Pool& pool, std::uint8_t code) {
  // Codes outside 1..kLastOperationCode are refused here, so the switch below sees only known
  // codes. Checked in this order: codes from MakeNode up need POSIX metadata, ReplacingRename
  // needs the geometry's group_journal, the other codes from SetMetadata up need a tree pool, and
  // the rest exist in every version.
  if (code < 1 || code > kLastOperationCode) return false;
  if (code >= static_cast<std::uint8_t>(OperationCode::MakeNode)) return pool.posix();
  if (code == static_cast<std::uint8_t>(OperationCode::ReplacingRename)) return pool.geometry->group_journal;
  if (code >= static_cast<std::uint8_t>(OperationCode::SetMetadata)) return pool.tree();
  return true;
}

void apply_operation(Pool& pool, ConstByteSpan payload) {
  PayloadCursor cursor(payload, pool.version());
  // An empty payload already fails here with "truncated journal payload", as the tests show.
  const std::uint8_t code = cursor.take_u8();
  if (!pool_has_operation(pool, code)) refuse_operation("unsupported journal operation");
  // Every case returns; the code was checked above, so each value reaching the switch names an
  // operation.
  switch (static_cast<OperationCode>(code)) {
    case OperationCode::Create: return apply_create(pool, cursor);
    case OperationCode::Write: return apply_write(pool, cursor);
    case OperationCode::Resize: return apply_resize(pool, cursor);
    case OperationCode::Delete: return apply_delete(pool, cursor);
    case OperationCode::Rename: return apply_rename(pool, cursor);
    case OperationCode::SetMetadata: return apply_set_metadata(pool, cursor);
    case OperationCode::Overwrite: return apply_overwrite(pool, cursor);
    case OperationCode::ReplacingRename: return apply_replacing_rename(pool, cursor);
    case OperationCode::MakeNode: return apply_make_node(pool, cursor);
    case OperationCode::SetOwnership: return apply_set_ownership(pool, cursor);
    case OperationCode::SetXattr: return apply_set_xattr(pool, cursor);
    case OperationCode::RemoveXattr: return apply_remove_xattr(pool, cursor);
  }
}

}  // namespace teskar
