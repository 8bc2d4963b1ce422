// Callbacks that make, open, empty, delete, rename and close handles.

#include "lib/files/namespace_operations.h"
#include "lib/files/queries.h"
#include "lib/layout/pool.h"
#include "tools/mount/callback_frame.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/file_information.h"
#include "tools/mount/name_conversion.h"

namespace teskar::mount {
namespace {

using fsp::FileContext;
using fsp::NtStatus;

bool has(std::uint32_t flags, std::uint32_t flag) { return (flags & flag) != 0; }
bool is_read_only(std::uint32_t attributes) { return has(attributes, fsp::kFileAttributeReadOnly); }

// A read-only file cannot be deleted, unless permission bits decide (a
// pool with Linux metadata served where the kernel checks them).
bool refuses_deletion(const MountContext& context, const FileInfo& entry) {
  return is_read_only(entry.attributes) && !context.permission_bits_decide;
}

// Hands out a handle on the entry `entry` found at `path`.
void open_entry(MountContext& context, const std::string& path, const FileInfo& entry, FileContext& file_context,
                fsp::FileInfo& info) {
  info = file_info_for_entry(context, entry);
  // In a non-v6 pool the handle gets file ID 0 and finds its file by path; rename_handles keeps
  // that path current.
  file_context = add_open_file(context, OpenFile{path, context.v6 ? entry.file_id : 0, false, false});
}

NtStatus create(fsp::FileSystem& fs, const char16_t* name, std::uint32_t create_options, std::uint32_t,
                std::uint32_t attributes, const std::uint8_t*, std::uint64_t, FileContext& file_context,
                fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const bool directory = has(create_options, fsp::kFileDirectoryFile);
    // Flat pools have no directories, so a directory create is refused before the name is even
    // converted.
    if (directory && !context.v6) return fsp::kStatusNotSupported;
    std::string path;
    const NtStatus converted = convert_name(name, path);
    if (!fsp::is_success(converted)) return converted;
    // The empty path is the root, which always exists, so creating it is a name collision.
    if (path.empty()) return fsp::kStatusObjectNameCollision;
    // A new file with the read-only attribute that is asked to be deleted on close is refused
    // before anything is created.
    if (!directory && has(create_options, fsp::kFileDeleteOnClose) && is_read_only(attributes)) {
      return fsp::kStatusCannotDelete;
    }
    if (directory) {
      create_directory(*context.pool, path, attributes);
    } else {
      create_file(*context.pool, path, attributes);
    }
    // Reads the new entry back from the pool so that the returned information and file ID are what
    // the pool stored.
    open_entry(context, path, file_info(*context.pool, path), file_context, info);
    return fsp::kStatusSuccess;
  });
}

NtStatus open_root(MountContext& context, std::uint32_t create_options, FileContext& file_context,
                   fsp::FileInfo& info) {
  // The root is a directory and can never be deleted, so these two options are refused before any
  // information is read.
  if (has(create_options, fsp::kFileNonDirectoryFile)) return fsp::kStatusFileIsADirectory;
  if (has(create_options, fsp::kFileDeleteOnClose)) return fsp::kStatusCannotDelete;
  const OpenFile root{std::string(), context.v6 ? kRootFileId : 0, true, false};
  const NtStatus filled = fill_file_info(context, root, info);
  // The handle is added only when the information was filled, so a failure leaves no handle in
  // open_files.
  if (fsp::is_success(filled)) file_context = add_open_file(context, root);
  return filled;
}

// Whether the create options allow opening `entry` at `path`.
NtStatus check_open(MountContext& context, const std::string& path, const FileInfo& entry,
                    std::uint32_t create_options) {
  const bool delete_on_close = has(create_options, fsp::kFileDeleteOnClose);
  if (entry.kind == EntryKind::Directory) {
    if (has(create_options, fsp::kFileNonDirectoryFile)) return fsp::kStatusFileIsADirectory;
    // Delete-on-close on a directory that is not empty is refused at open, because cleanup cannot
    // report a failure.
    if (delete_on_close && !is_directory_empty(*context.pool, path)) return fsp::kStatusDirectoryNotEmpty;
    return fsp::kStatusSuccess;
  }
  if (has(create_options, fsp::kFileDirectoryFile)) return fsp::kStatusNotADirectory;
  if (delete_on_close && refuses_deletion(context, entry)) return fsp::kStatusCannotDelete;
  return fsp::kStatusSuccess;
}

NtStatus open(fsp::FileSystem& fs, const char16_t* name, std::uint32_t create_options, std::uint32_t,
              FileContext& file_context, fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    std::string path;
    const NtStatus converted = convert_name(name, path);
    if (!fsp::is_success(converted)) return converted;
    if (path.empty()) return open_root(context, create_options, file_context, info);
    const FileInfo entry = file_info(*context.pool, path);
    const NtStatus allowed = check_open(context, path, entry, create_options);
    // The entry's information and a handle are given out only when check_open allows it; otherwise
    // its status is returned alone.
    if (fsp::is_success(allowed)) open_entry(context, path, entry, file_context, info);
    return allowed;
  });
}

NtStatus overwrite(fsp::FileSystem& fs, FileContext file_context, std::uint32_t attributes, bool replace_attributes,
                   std::uint64_t, fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    OpenFile& file = open_file_of(file_context);
    // The entry of a handle marked deleted was already removed at cleanup, so nothing is left to
    // overwrite.
    if (file.deleted) return fsp::kStatusDeletePending;
    if (is_directory(context, file)) return fsp::kStatusFileIsADirectory;
    // v6 pools overwrite the file and merge or replace its attributes; flat pools only cut the
    // file to zero bytes and leave the attributes as they are.
    if (context.v6) {
      overwrite_file(*context.pool, current_path(context, file), attributes,
                     replace_attributes ? AttributeUpdate::Replace : AttributeUpdate::Merge);
    } else {
      resize_file(*context.pool, file.path, 0);
    }
    return fill_file_info(context, file, info);
  });
}

void cleanup(fsp::FileSystem& fs, FileContext file_context, const char16_t*, std::uint32_t flags) {
  MountContext& context = context_of(fs);
  run_locked(context, [&] {
    OpenFile& file = open_file_of(file_context);
    // The deleted flag makes a second cleanup with the delete flag do nothing. The root handle is
    // never deleted.
    if (has(flags, fsp::kCleanupDelete) && !file.deleted && !file.is_root) {
      delete_entry(*context.pool, current_path(context, file));
      file.deleted = true;
    }
    return fsp::kStatusSuccess;
  });
}

void close(fsp::FileSystem& fs, FileContext file_context) {
  MountContext& context = context_of(fs);
  run_locked(context, [&] {
    // This frees the OpenFile, so the file_context pointer must not be used after close.
    remove_open_file(context, &open_file_of(file_context));
    return fsp::kStatusSuccess;
  });
}

NtStatus can_delete(fsp::FileSystem& fs, FileContext file_context, const char16_t*) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    if (file.deleted) return fsp::kStatusDeletePending;
    if (file.is_root) return fsp::kStatusCannotDelete;
    const std::string path = current_path(context, file);
    const FileInfo entry = file_info(*context.pool, path);
    if (entry.kind == EntryKind::Directory) {
      if (!is_directory_empty(*context.pool, path)) return fsp::kStatusDirectoryNotEmpty;
    } else if (refuses_deletion(context, entry)) {
      // A file refused deletion by its read-only attribute gets access denied here, not the
      // cannot-delete status that check_open gives at open.
      return fsp::kStatusAccessDenied;
    }
    // The deletion happens at cleanup, which reports nothing: a refusal its
    // commit would meet is answered here.
    check_delete_can_commit(*context.pool, path);
    return fsp::kStatusSuccess;
  });
}

// In pools other than v6 handles find their file by name: every handle on
// the renamed file follows it.
void rename_handles(MountContext& context, const std::string& from, const std::string& to) {
  // Every non-root handle whose path equals the old path is updated, not just the handle that
  // asked for the rename.
  for (auto& [pointer, file] : context.open_files) {
    if (!file->is_root && file->path == from) file->path = to;
  }
}

// Whether a handle of the mount holds an entry at `path` open: a replacing
// rename must not take a file away under it.
bool held_open(const MountContext& context, const std::string& path) {
  // A destination that does not exist is held by no handle; any other error from file_info
  // propagates.
  std::uint64_t id = 0;
  try {
    id = file_info(*context.pool, path).file_id;
  } catch (const Error& e) {
    if (e.code() == ErrorCode::NotFound) return false;
    throw;
  }
  for (const auto& [pointer, file] : context.open_files) {
    if (!file->is_root && !file->deleted && file->file_id == id) return true;
  }
  return false;
}

bool is_folder_with_entries(const MountContext& context, const std::string& path) {
  try {
    return is_directory(file_info(*context.pool, path)) && !is_directory_empty(*context.pool, path);
  } catch (const Error& e) {
    if (e.code() == ErrorCode::NotFound) return false;
    throw;
  }
}

// Only version 7 replaces a destination in the same operation; elsewhere the
// caller removes it first.
NtStatus rename(fsp::FileSystem& fs, FileContext file_context, const char16_t*, const char16_t* new_name,
                bool replace_if_exists) {
  MountContext& context = context_of(fs);
  // A replacing rename on a pool without a group journal is refused before anything else is done.
  if (replace_if_exists && !context.pool->geometry->group_journal) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    if (file.deleted) return fsp::kStatusDeletePending;
    if (file.is_root) return fsp::kStatusCannotDelete;
    std::string destination;
    const NtStatus converted = convert_name(new_name, destination);
    if (!fsp::is_success(converted)) return converted;
    if (destination.empty()) return fsp::kStatusObjectNameCollision;
    const std::string source = current_path(context, file);
    if (replace_if_exists) {
      // When source and destination are the same, these checks are skipped, so the file's own
      // handles do not count as holding the destination open.
      if (source != destination && held_open(context, destination)) return fsp::kStatusAccessDenied;
      // Only a handle with a nonzero file ID meets the check for a destination folder that still
      // has entries.
      if (file.file_id != 0 && source != destination && is_folder_with_entries(context, destination)) {
        return fsp::kStatusDirectoryNotEmpty;
      }
      replace_entry(*context.pool, source, destination);
      return fsp::kStatusSuccess;
    }
    rename_entry(*context.pool, source, destination);
    // v6 handles find their file by ID, so only flat pools must rewrite the paths of open handles.
    if (!context.v6) rename_handles(context, source, destination);
    return fsp::kStatusSuccess;
  });
}

// Version 7: the file onto a file that handles hold open, which moves to
// `parked_name` in the same change and stays readable through them (tree
// pools' handles find their file by ID, whatever its name).
NtStatus replace_parking(fsp::FileSystem& fs, FileContext file_context, const char16_t*, const char16_t* new_name,
                         const char16_t* parked_name) {
  MountContext& context = context_of(fs);
  if (!context.pool->geometry->group_journal) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    if (file.deleted) return fsp::kStatusDeletePending;
    if (file.is_root) return fsp::kStatusCannotDelete;
    std::string destination, parked;
    // Both names are converted before any change is made, so an invalid parked name leaves the
    // pool untouched.
    if (const NtStatus converted = convert_name(new_name, destination); !fsp::is_success(converted)) return converted;
    if (const NtStatus converted = convert_name(parked_name, parked); !fsp::is_success(converted)) return converted;
    replace_keeping_destination(*context.pool, current_path(context, file), destination, parked);
    return fsp::kStatusSuccess;
  });
}

// Pools with folders: file IDs are never given twice, so a file's ID finds
// it, or nothing, as long as the pool lives.
NtStatus name_of_index(fsp::FileSystem& fs, std::uint64_t index_number, std::u16string& name) {
  MountContext& context = context_of(fs);
  // Flat pools give no file IDs, so there is nothing to look a name up by.
  if (!context.v6) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    std::string path;
    try {
      path = path_for_id(*context.pool, index_number);
    } catch (const Error& e) {
      // An ID the pool does not know is answered as a missing name; other errors propagate.
      if (e.code() == ErrorCode::NotFound) return fsp::kStatusObjectNameNotFound;
      throw;
    }
    // The root's empty path becomes "\", and "dir/sub" becomes "\dir\sub" once the loop below
    // turns the slashes into backslashes.
    name = u"\\" + listed_name_to_utf16(path);  // a lone backslash for the root
    for (char16_t& unit : name) {
      if (unit == u'/') unit = u'\\';
    }
    return fsp::kStatusSuccess;
  });
}

}  // namespace

// Installs this file's nine callbacks into the table; it does not touch any other entry.
void add_open_callbacks(fsp::FileSystemInterface& table) {
  table.create = create;
  table.open = open;
  table.overwrite = overwrite;
  table.cleanup = cleanup;
  table.close = close;
  table.can_delete = can_delete;
  table.rename = rename;
  table.replace_parking = replace_parking;
  table.name_of_index = name_of_index;
}

}  // namespace teskar::mount
