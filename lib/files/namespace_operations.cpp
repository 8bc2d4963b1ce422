/*
 * Carries out namespace changes: create, resize, overwrite, delete, rename, replace and metadata
 * updates. Each entry point takes the change lock through ChangeLock. It then checks the request
 * with the file-table lookups and the version's rules: pools with a tree allow nested paths and
 * directories, and earlier pools allow flat names only. Each change is encoded as an operation and
 * committed as a journal record; no code here edits pool.files itself. replace_keeping_destination
 * stages two renames, and with commits not deferred commits them at once.
 */
#include "lib/files/namespace_operations.h"

#include <limits>
#include <mutex>

#include "lib/core/error.h"
#include "lib/files/file_table.h"
#include "lib/files/path.h"
#include "lib/journal/commit.h"
#include "lib/journal/group_commit.h"
#include "lib/journal/operations.h"
#include "lib/journal/record.h"
#include "lib/layout/pool.h"
#include "platform/base/clock.h"

namespace teskar {
namespace {

// The largest ID serves as the point where IDs are used up. check_file_ids_left refuses any v6
// create once next_file_id reaches it.
constexpr std::uint64_t kExhaustedFileId = std::numeric_limits<std::uint64_t>::max();

// Any pool with a tree gets these rules, including pools that also have the group journal.
bool is_v6(const Pool& pool) { return pool.tree(); }

// The time a record carries: v6 only.
std::uint64_t record_time(const Pool& pool) { return is_v6(pool) ? platform::system_time_as_filetime() : 0; }

// Tree pools check the path's form and require its parent to be an existing directory. Older pools
// check a flat name only, so "d/e" is an invalid name there.
void check_new_path(const Pool& pool, std::string_view path) {
  if (is_v6(pool)) {
    validate_v6_path(path);
    check_parent(pool, path);
  } else {
    validate_file_name(path);
  }
}

void check_file_ids_left(const Pool& pool) {
  // Only v6 pools are checked; legacy creates here draw no file ID.
  if (is_v6(pool) && pool.next_file_id == kExhaustedFileId) {
    throw Error(ErrorCode::MetadataFull, "v6 file ID space is exhausted");
  }
}

void check_writable_file(const Pool& pool, const FileEntry& entry) {
  if (refuses_changes(pool, entry)) throw Error(ErrorCode::AccessDenied, "file is read-only");
}

// v1 and v2 place a file on the member with more room (a tie gives member 0).
std::uint8_t placement_for_new_file(const Pool& pool) {
  // From v3 on a file is not tied to a member. Otherwise only members 0 and 1 are compared.
  if (pool.version() >= 3) return kPlacementAnyMember;
  const auto room = [&](std::size_t k) { return pool.members[k]->size - pool.space[k].data_tail; };
  return room(1) > room(0) ? 1 : 0;
}



}  // namespace

void create_file(Pool& pool, std::string_view path, std::uint32_t attributes) {
  ChangeLock guard(pool);
  check_new_path(pool, path);
  // The name is checked before the existence test, so an invalid name is reported as invalid even
  // when something by that name exists.
  if (pool.files.contains(path)) throw Error(ErrorCode::AlreadyExists, "file already exists");
  check_file_ids_left(pool);
  CreateOperation op{std::string(path), placement_for_new_file(pool)};
  // Legacy operations carry only the path and placement, so kind, attributes and time stay at
  // their defaults.
  if (is_v6(pool)) {
    op.kind = static_cast<std::uint8_t>(EntryKind::File);
    op.attributes = normalize_attributes(attributes, false);
    op.time = record_time(pool);
  }
  commit_operation(pool, encode_create_operation(op, pool.version()));
}

void create_directory(Pool& pool, std::string_view path, std::uint32_t attributes) {
  ChangeLock guard(pool);
  if (!is_v6(pool)) throw Error(ErrorCode::Unsupported, "directories require v6");
  validate_v6_path(path);
  check_parent(pool, path);
  if (pool.files.contains(path)) throw Error(ErrorCode::AlreadyExists, "path already exists");
  check_file_ids_left(pool);
  const CreateOperation op{std::string(path), kPlacementAnyMember, static_cast<std::uint8_t>(EntryKind::Directory),
                           normalize_attributes(attributes, true), record_time(pool)};
  commit_operation(pool, encode_create_operation(op, pool.version()));
}

void resize_file(Pool& pool, std::string_view path, std::uint64_t size) {
  ChangeLock guard(pool);
  const FileEntry& entry = find_entry(pool, path);
  // has_data rejects directories. The check comes before the read-only test, so a directory always
  // gets Unsupported.
  if (!has_data(entry)) throw Error(ErrorCode::Unsupported, "cannot resize a directory");
  check_writable_file(pool, entry);
  // record_time is 0 before v6, so legacy resize records carry no time.
  commit_operation(pool, encode_resize_operation({std::string(path), size, record_time(pool)}, pool.version()));
}

void overwrite_file(Pool& pool, std::string_view path, std::uint32_t attributes, AttributeUpdate update) {
  ChangeLock guard(pool);
  if (!is_v6(pool)) throw Error(ErrorCode::Unsupported, "atomic overwrite requires v6");
  const FileEntry& entry = find_entry(pool, path);
  if (!has_data(entry)) throw Error(ErrorCode::Unsupported, "cannot overwrite a directory");
  check_writable_file(pool, entry);
  // A merge ORs the requested bits into the current ones. For example, requested bits r and
  // existing bits e give r | e, and the result is then normalized for a file.
  const std::uint32_t requested = update == AttributeUpdate::Replace ? attributes : attributes | entry.attributes;
  const OverwriteOperation op{std::string(path), normalize_attributes(requested, false), record_time(pool)};
  commit_operation(pool, encode_overwrite_operation(op));
}

void delete_entry(Pool& pool, std::string_view path) {
  ChangeLock guard(pool);
  const FileEntry& entry = find_entry(pool, path);
  // Directories skip the read-only test, and only tree pools refuse a directory with children.
  if (is_directory(entry)) {
    if (is_v6(pool) && has_children(pool, path)) throw Error(ErrorCode::Unsupported, "directory is not empty");
  } else {
    check_writable_file(pool, entry);
  }
  commit_operation(pool, encode_delete_operation({std::string(path), record_time(pool)}, pool.version()));
}

void check_delete_can_commit(Pool& pool, std::string_view path) {
  ChangeLock guard(pool);
  // Pools after v3 need only be writable here. v1 to v3 also check that the journal can take the
  // exact record delete_entry would encode.
  require_writable(pool);
  if (pool.version() > 3) return;
  const Bytes payload = encode_delete_operation({std::string(path), record_time(pool)}, pool.version());
  if (!journal_has_room(pool, encode_record(pool.next_sequence, payload, *pool.geometry).size())) {
    throw Error(ErrorCode::MetadataFull, "metadata journal is full");
  }
}

namespace {

void check_v6_destination(const Pool& pool, const FileEntry& source, std::string_view destination) {
  validate_v6_path(destination);
  check_parent(pool, destination);
  if (!is_directory(source)) return;
  // The trailing '/' keeps a sibling such as "ab" from matching the prefix of "a".
  const std::string prefix = source.path + "/";
  if (destination.starts_with(prefix)) throw Error(ErrorCode::Unsupported, "cannot move directory into itself");
  // Each descendant's new path is checked before the commit. Moving "a" with child "a/b" to "x/y"
  // checks "x/y/b", so a move that would make any child's path invalid fails whole.
  for (auto it = pool.files.lower_bound(prefix); it != pool.files.end() && it->first.starts_with(prefix); ++it) {
    validate_v6_path(std::string(destination) + it->first.substr(source.path.size()));
  }
}

}  // namespace

void rename_entry(Pool& pool, std::string_view source, std::string_view destination) {
  ChangeLock guard(pool);
  const FileEntry& entry = find_entry(pool, source);
  if (is_v6(pool)) {
    check_v6_destination(pool, entry, destination);
  } else {
    validate_file_name(destination);
  }
  // A move onto any existing entry fails here; replacing one needs replace_entry.
  if (pool.files.contains(destination)) throw Error(ErrorCode::AlreadyExists, "destination already exists");
  const RenameOperation op{std::string(source), std::string(destination), record_time(pool)};
  commit_operation(pool, encode_rename_operation(op, pool.version()));
}

namespace {

void check_replaceable(const Pool& pool, const FileEntry& source, const FileEntry& replaced) {
  if (is_directory(source) && !is_directory(replaced)) {
    throw Error(ErrorCode::AlreadyExists, "destination is not a folder");
  }
  if (!is_directory(source) && is_directory(replaced)) throw Error(ErrorCode::AlreadyExists, "destination is a folder");
  if (is_directory(replaced) && has_children(pool, replaced.path)) {
    throw Error(ErrorCode::Unsupported, "directory is not empty");
  }
  if (!is_directory(replaced) && refuses_changes(pool, replaced)) throw Error(ErrorCode::AccessDenied, "destination is read-only");
}

}  // namespace

void replace_entry(Pool& pool, std::string_view source, std::string_view destination) {
  ChangeLock guard(pool);
  // The replacing rename exists only on pools with the group journal.
  if (!pool.geometry->group_journal) throw Error(ErrorCode::Unsupported, "replacing rename requires v7");
  const FileEntry& entry = find_entry(pool, source);
  // The source lookup comes first, so a missing source throws even when both paths are the same.
  if (source == destination) return;
  check_v6_destination(pool, entry, destination);
  // When nothing exists at the destination, the replacing record works as a plain move.
  if (const auto replaced = pool.files.find(destination); replaced != pool.files.end()) {
    check_replaceable(pool, entry, replaced->second);
  }
  const RenameOperation op{std::string(source), std::string(destination), record_time(pool)};
  commit_operation(pool, encode_replacing_rename_operation(op, pool.version()));
}

void replace_keeping_destination(Pool& pool, std::string_view source, std::string_view destination,
                                 std::string_view parked) {
  ChangeLock guard(pool);
  if (!pool.geometry->group_journal) throw Error(ErrorCode::Unsupported, "replacing rename requires v7");
  const FileEntry& entry = find_entry(pool, source);
  const auto replaced = pool.files.find(destination);
  // Both the source and the destination must be files; a directory on either side is refused with
  // the same message.
  if (replaced == pool.files.end() || is_directory(replaced->second) || is_directory(entry)) {
    throw Error(ErrorCode::Unsupported, "destination is not a file");
  }
  check_replaceable(pool, entry, replaced->second);
  // The replaced file's new parked path gets the same checks as any rename destination.
  check_v6_destination(pool, replaced->second, parked);
  if (pool.files.contains(parked)) throw Error(ErrorCode::AlreadyExists, "destination already exists");
  const std::uint64_t time = record_time(pool);
  // The park comes before the move, so the destination is free when the source arrives. Both
  // records carry the same time.
  const Bytes park = encode_rename_operation({std::string(destination), std::string(parked), time}, pool.version());
  const Bytes move = encode_rename_operation({std::string(source), std::string(destination), time}, pool.version());
  // Both in the batch being gathered, which a commit takes whole.
  make_room_to_stage(pool, kLargestLibraryOperation);
  stage_operation(pool, park);
  stage_operation(pool, move);
  // With deferred commits the two records wait in the batch for a later commit.
  if (!pool.defer_commits) commit_staged(pool);
}

void set_metadata(Pool& pool, std::uint64_t file_id, std::uint32_t attributes, std::uint64_t creation_time,
                  std::uint64_t last_access_time, std::uint64_t last_write_time, std::uint64_t change_time) {
  ChangeLock guard(pool);
  if (!is_v6(pool)) throw Error(ErrorCode::Unsupported, "persistent metadata requires v6");
  const FileEntry& entry = entry_by_id(pool, file_id);
  SetMetadataOperation op{file_id, attributes, creation_time, last_access_time, last_write_time, change_time};
  // kKeepAttributes leaves the attributes alone. If every time is also zero, nothing would change,
  // so the call returns without writing a record.
  if (attributes != kKeepAttributes) {
    op.attributes = normalize_attributes(attributes, is_directory(entry));
  } else if (creation_time == 0 && last_access_time == 0 && last_write_time == 0 && change_time == 0) {
    return;
  }
  commit_operation(pool, encode_set_metadata_operation(op));
}

}  // namespace teskar
