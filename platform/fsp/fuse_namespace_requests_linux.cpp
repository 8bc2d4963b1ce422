// Requests that name files: make, remove and rename them, change their
// size, permissions, owner and times, and the volume's statistics; and the
// requests this file system does not support.

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/fsp/fuse_request_linux.h"

namespace teskar::fsp::fuse_request {
namespace {

NtStatus set_attributes(FileContext context, std::uint32_t attributes) {
  FileInfo info;
  return callbacks().set_basic_info(file_system(), context, attributes, 0, 0, 0, 0, info);
}

// Creates `name` and lets it go at once.
int make_entry(const char* path, std::uint32_t create_options, std::uint32_t attributes) {
  std::u16string name;
  if (const int error = name_from_path(path, name); error != 0) return error;
  FileContext context = nullptr;
  FileInfo info;
  const NtStatus status = callbacks().create(file_system(), name.c_str(), create_options, kFileGenericWrite,
                                             attributes, nullptr, 0, context, info);
  if (!is_success(status)) return result_of(status);
  callbacks().cleanup(file_system(), context, name.c_str(), 0);
  callbacks().close(file_system(), context);
  return 0;
}

int do_mkdir(const char* path, mode_t) {
  return guarded([&] { return make_entry(path, kFileDirectoryFile, 0); });
}

int do_mknod(const char* path, mode_t mode, dev_t) {
  return guarded([&] {
    if (!S_ISREG(mode)) return -EPERM;
    return make_entry(path, kFileNonDirectoryFile, (mode & 0222) == 0 ? kFileAttributeReadOnly : 0);
  });
}

// Deletes `name` as WinFsp does: Open, CanDelete, Cleanup with the delete
// flag, Close. A file's own permissions do not guard its removal here, as on
// any Linux file system: a read-only file loses that attribute first, and
// gets it back when it is not deleted after all.
int remove_entry(const std::u16string& name, bool directory) {
  TemporaryOpen entry(name, directory ? kFileDirectoryFile : kFileNonDirectoryFile, kDeleteAccess);
  if (!entry.ok()) return result_of(entry.status());
  const std::uint32_t attributes = entry.info().file_attributes;
  const bool read_only = !directory && (attributes & kFileAttributeReadOnly) != 0;
  if (read_only) {
    const NtStatus cleared = set_attributes(entry.context(), attributes & ~kFileAttributeReadOnly);
    if (!is_success(cleared)) return result_of(cleared);
  }
  NtStatus status = callbacks().can_delete(file_system(), entry.context(), name.c_str());
  if (is_success(status)) {
    entry.cleanup(kCleanupDelete);
    // Cleanup reports nothing: a context that was not marked deleted tells
    // that the deletion failed.
    FileInfo after;
    const NtStatus probe = callbacks().get_file_info(file_system(), entry.context(), after);
    if (probe != kStatusDeletePending) status = kStatusIoDeviceError;
  }
  if (!is_success(status) && read_only) set_attributes(entry.context(), attributes);
  return result_of(status);
}

int do_unlink(const char* path) {
  return guarded([&] {
    std::u16string name;
    if (const int error = name_from_path(path, name); error != 0) return error;
    return remove_entry(name, false);
  });
}

int do_rmdir(const char* path) {
  return guarded([&] {
    std::u16string name;
    if (const int error = name_from_path(path, name); error != 0) return error;
    return remove_entry(name, true);
  });
}

bool is_directory(const FileInfo& info) { return (info.file_attributes & kFileAttributeDirectory) != 0; }

// Removes an existing destination of a replacing rename, as unlink or rmdir
// would; 0 when there is none.
int clear_destination(const std::u16string& target, const FileInfo& source, unsigned int flags) {
  bool target_is_directory = false;
  {
    TemporaryOpen existing(target, 0, kDeleteAccess);
    if (existing.status() == kStatusObjectNameNotFound) return 0;
    if (!existing.ok()) return result_of(existing.status());
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    target_is_directory = is_directory(existing.info());
  }
  if (is_directory(source) && !target_is_directory) return -ENOTDIR;
  if (!is_directory(source) && target_is_directory) return -EISDIR;
  return remove_entry(target, target_is_directory);
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  return guarded([&] {
    if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return -EINVAL;
    std::u16string source_name, target_name;
    if (const int error = name_from_path(from, source_name); error != 0) return error;
    if (const int error = name_from_path(to, target_name); error != 0) return error;
    TemporaryOpen source(source_name, 0, kDeleteAccess);
    if (!source.ok()) return result_of(source.status());
    if (source_name == target_name) return 0;  // renaming a file to itself changes nothing
    const int cleared = clear_destination(target_name, source.info(), flags);
    if (cleared != 0) return cleared;
    return result_of(
        callbacks().rename(file_system(), source.context(), source_name.c_str(), target_name.c_str(), false));
  });
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return guarded([&] {
    if (size < 0) return -EINVAL;
    return with_context(path, fi, [&](FileContext context) {
      FileInfo info;
      return result_of(
          callbacks().set_file_size(file_system(), context, static_cast<std::uint64_t>(size), false, info));
    });
  });
}

// Only the write bits mean something here (the read-only attribute). A chmod
// that changes nothing the pool keeps succeeds without a commit, so programs
// that set the mode of every file they write (tar, cp -p, rsync) pay no
// durable write for it; one that changes the attribute also sets the change
// time to now.
int do_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return guarded([&] {
    return with_context(path, fi, [&](FileContext context) {
      FileInfo info;
      const NtStatus status = callbacks().get_file_info(file_system(), context, info);
      if (!is_success(status)) return result_of(status);
      const std::uint32_t current = info.file_attributes;
      const std::uint32_t wanted =
          (mode & 0222) != 0 ? current & ~kFileAttributeReadOnly : current | kFileAttributeReadOnly;
      if (wanted == current) return 0;
      return result_of(callbacks().set_basic_info(file_system(), context, wanted, 0, 0, 0,
                                                  platform::system_time_as_filetime(), info));
    });
  });
}

// Every file belongs to the mounting user: changing the owner to anybody
// else is refused, keeping it is allowed.
int do_chown(const char* path, uid_t owner, gid_t group, fuse_file_info* fi) {
  return guarded([&] {
    return with_context(path, fi, [&](FileContext) {
      const StatDefaults& defaults = binding().stat_defaults;
      const bool same_owner = owner == static_cast<uid_t>(-1) || owner == defaults.owner;
      const bool same_group = group == static_cast<gid_t>(-1) || group == defaults.group;
      return same_owner && same_group ? 0 : -EPERM;
    });
  });
}

// Times given as they are already stored change nothing and commit nothing:
// with the writeback cache the kernel sends a file's cached times after
// every rename and removal of it, and most of them match.
int do_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  return guarded([&] {
    const std::uint64_t now = platform::system_time_as_filetime();
    const timespec both_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    const timespec* given = times != nullptr ? times : both_now;
    const std::optional<std::uint64_t> access = filetime_from_timespec(given[0], now);
    const std::optional<std::uint64_t> write = filetime_from_timespec(given[1], now);
    if (!access || !write) return -EINVAL;
    return with_context(path, fi, [&](FileContext context) {
      FileInfo info;
      const NtStatus status = callbacks().get_file_info(file_system(), context, info);
      if (!is_success(status)) return result_of(status);
      const bool access_kept = *access == 0 || *access == info.last_access_time;
      const bool write_kept = *write == 0 || *write == info.last_write_time;
      if (access_kept && write_kept) return 0;
      return result_of(
          callbacks().set_basic_info(file_system(), context, kInvalidFileAttributes, 0, *access, *write, now, info));
    });
  });
}

int do_statfs(const char*, struct statvfs* st) {
  return guarded([&] {
    VolumeInfo volume;
    const NtStatus status = callbacks().get_volume_info(file_system(), volume);
    if (!is_success(status)) return result_of(status);
    const FuseBinding& bound = binding();
    *st = {};
    st->f_bsize = bound.block_size;
    st->f_frsize = bound.block_size;
    st->f_blocks = volume.total_size / bound.block_size;
    std::uint64_t available = volume.free_size;
    if (callbacks().get_available_size != nullptr) {
      const NtStatus counted = callbacks().get_available_size(file_system(), available);
      if (!is_success(counted)) return result_of(counted);
    }
    st->f_bfree = available / bound.block_size;
    st->f_bavail = st->f_bfree;
    st->f_namemax = bound.max_name_length;
    return 0;
  });
}

int refuse_link(const char*, const char*) { return -EPERM; }

}  // namespace

void add_namespace_requests(fuse_operations& operations) {
  operations.mkdir = do_mkdir;
  operations.mknod = do_mknod;
  operations.unlink = do_unlink;
  operations.rmdir = do_rmdir;
  operations.rename = do_rename;
  operations.truncate = do_truncate;
  operations.chmod = do_chmod;
  operations.chown = do_chown;
  operations.utimens = do_utimens;
  operations.statfs = do_statfs;
  operations.link = refuse_link;
  operations.symlink = refuse_link;
  // Extended attributes and fallocate stay unset: libfuse answers ENOSYS,
  // the kernel then gives programs EOPNOTSUPP and stops asking. Answering
  // EOPNOTSUPP ourselves would make the kernel ask again before every write
  // (whether the file carries privileges to drop), one request per write.
}

}  // namespace teskar::fsp::fuse_request
