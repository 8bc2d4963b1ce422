// Requests on open files and on inodes: open, create, read, write, fsync,
// release, file status and its changes, and directory listing.

#include <fcntl.h>

#include <optional>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/unicode.h"
#include "platform/fsp/dir_info.h"
#include "platform/fsp/fuse/fuse_hidden_files_linux.h"
#include "platform/fsp/fuse/fuse_request_linux.h"

namespace teskar::fsp::fuse_request {
namespace {

bool is_directory(const FileInfo& info) { return (info.file_attributes & kFileAttributeDirectory) != 0; }

// The bytes `context`'s data occupies, when the file system tells; else the
// allocation size of `info`. A folder holds no data: no need to ask.
std::uint64_t allocated_size(FuseBinding& binding, FileContext context, const FileInfo& info) {
  std::uint64_t bytes = 0;
  if (is_directory(info)) return 0;
  if (callbacks(binding).get_allocated_size == nullptr) return info.allocation_size;
  if (!is_success(callbacks(binding).get_allocated_size(*binding.file_system, context, bytes))) {
    return info.allocation_size;
  }
  return bytes;
}

// The subfolders of the open folder `context`, counted once and then kept
// current by the changes made through the mount.
std::uint32_t subdirectories(FuseBinding& binding, Node* node, FileContext context) {
  if (node != nullptr && node->subdirectories) return *node->subdirectories;
  std::uint32_t count = 0;
  const NtStatus status = list_folder(*binding.file_system, context, [&](const DirInfo& entry) {
    if (is_directory(entry.file_info)) ++count;
  });
  if (is_success(status) && node != nullptr) node->subdirectories = count;
  return count;
}

std::unique_ptr<OpenHandle> open_handle(FuseBinding& binding, std::uint64_t inode, std::uint32_t create_options,
                                        int flags, int& error) {
  const Node* node = binding.inodes.find(inode);
  if (node == nullptr || node->state == NodeState::Gone) {
    error = ENOENT;
    return nullptr;
  }
  std::u16string name;
  error = name_from_path(binding.inodes.path_of(inode), name);
  if (error != 0) return nullptr;
  FileSystem& fs = *binding.file_system;
  auto handle = std::make_unique<OpenHandle>();
  handle->inode = inode;
  FileInfo info;
  NtStatus status =
      callbacks(binding).open(fs, name.c_str(), create_options, access_for_flags(binding, flags), handle->context, info);
  if (is_success(status) && (flags & O_TRUNC) != 0) {
    status = callbacks(binding).overwrite(fs, handle->context, 0, false, 0, info);
    if (!is_success(status)) {
      callbacks(binding).cleanup(fs, handle->context, name.c_str(), 0);
      callbacks(binding).close(fs, handle->context);
    }
  }
  error = error_of(status);
  return error == 0 ? std::move(handle) : nullptr;
}

// Answers an open or create whose handle `fi` holds once what the request
// changed (a truncation, a new file) is durable; a handle the kernel never
// learnt of is released again. Call without names_mutex.
void answer_open(fuse_req_t req, FuseBinding& binding, fuse_file_info* fi, const fuse_entry_param* entry) {
  const int error = settle(binding);
  const bool sent = error == 0 && (entry == nullptr ? fuse_reply_open(req, fi) : fuse_reply_create(req, entry, fi)) == 0;
  if (sent) return;
  if (error != 0) fuse_reply_err(req, error);
  const std::lock_guard<std::mutex> guard(binding.names_mutex);
  if (entry != nullptr) {
    // The kernel never learnt of the file: it will neither forget nor
    // release it.
    if (Node* node = binding.inodes.find(entry->ino); node != nullptr) --node->lookups;
  }
  release_handle(binding, std::unique_ptr<OpenHandle>(&handle_of(fi)));
}

void do_open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    {
      const std::lock_guard<std::mutex> guard(binding.names_mutex);
      int error = 0;
      std::unique_ptr<OpenHandle> handle = open_handle(binding, inode, kFileNonDirectoryFile, fi->flags, error);
      if (!handle) return error;
      // The pages the kernel holds stay valid across opens: every change to
      // the file passes the kernel, which updates or drops them.
      fi->keep_cache = 1;
      keep_handle(binding, fi, std::move(handle));
    }
    answer_open(req, binding, fi, nullptr);
    return 0;
  });
}

void do_opendir(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    const std::lock_guard<std::mutex> guard(binding.names_mutex);
    int error = 0;
    std::unique_ptr<OpenHandle> handle = open_handle(binding, inode, kFileDirectoryFile, O_RDONLY, error);
    if (!handle) return error;
    keep_handle(binding, fi, std::move(handle));
    if (fuse_reply_open(req, fi) != 0) release_handle(binding, std::unique_ptr<OpenHandle>(&handle_of(fi)));
    return 0;
  });
}

void do_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    std::unique_lock<std::mutex> guard(binding.names_mutex);
    std::string path;
    if (const int error = child_of(binding, parent, name, path, EPERM); error != 0) return error;
    std::u16string wide;
    if (const int error = name_from_path(path, wide); error != 0) return error;
    auto handle = std::make_unique<OpenHandle>();
    FileInfo info;
    const NewEntry what{kFileNonDirectoryFile, 0, node_for(req, S_IFREG | (mode & 07777))};
    const NtStatus status = make_new(binding, wide, what, access_for_flags(binding, fi->flags), handle->context, info);
    if (!is_success(status)) return error_of(status);
    // Permissions kept by the file system are checked at open by the kernel.
    handle->read_only_on_release = !binding.posix && (mode & 0222) == 0;
    const std::uint64_t inode = binding.inodes.number_for(info, path);
    handle->inode = inode;
    binding.inodes.remember(inode, parent, name, info);
    fuse_entry_param entry{};
    entry.ino = inode;
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    stat_of(binding, inode, handle->context, info, entry.attr);
    fi->keep_cache = 1;
    keep_handle(binding, fi, std::move(handle));
    guard.unlock();
    answer_open(req, binding, fi, &entry);
    return 0;
  });
}

void do_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    std::vector<std::uint8_t> buffer(size);
    std::uint32_t done = 0;
    const NtStatus status = callbacks(binding).read(*binding.file_system, handle_of(fi).context, buffer,
                                                    static_cast<std::uint64_t>(offset), done);
    if (status != kStatusEndOfFile && !is_success(status)) return error_of(status);
    if (status == kStatusEndOfFile) done = 0;
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), done);
    return 0;
  });
}

void do_write(fuse_req_t req, fuse_ino_t inode, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    std::uint32_t done = 0;
    FileInfo info;
    const std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(buffer), size);
    const bool append = (fi->flags & O_APPEND) != 0 && !binding.writeback;
    const NtStatus status = callbacks(binding).write(*binding.file_system, handle_of(fi).context, source,
                                                     static_cast<std::uint64_t>(offset), append, false, done, info);
    if (!is_success(status)) return error_of(status);
    // A direct write passes the kernel's cache, whose pages for the range
    // may have been read in while it was on its way (asynchronous direct
    // writes): they go before the write is answered, so every later read,
    // buffered or direct, sees the new bytes.
    if ((fi->flags & O_DIRECT) != 0 && fi->writepage == 0 && done != 0) {
      invalidate_pages(binding, inode, append ? info.file_size - done : static_cast<std::uint64_t>(offset), done);
    }
    if (const int error = settle(binding); error != 0) return error;
    fuse_reply_write(req, done);
    return 0;
  });
}

void do_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    const int error = error_of(callbacks(binding).flush(*binding.file_system, handle_of(fi).context, nullptr));
    if (error == 0) fuse_reply_err(req, 0);
    return error;
  });
}

void do_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    {
      const std::lock_guard<std::mutex> guard(binding.names_mutex);
      release_handle(binding, std::unique_ptr<OpenHandle>(&handle_of(fi)));
    }
    fuse_reply_err(req, settle(binding));
    return 0;
  });
}

// The attributes of a deleted file the kernel still knows: the last ones
// seen, with no link.
int reply_gone_attributes(fuse_req_t req, FuseBinding& binding, std::uint64_t inode, const Node& node) {
  struct stat st;
  fill_stat(node.last_info, 0, inode, binding.stat_defaults, st);
  st.st_nlink = 0;
  fuse_reply_attr(req, &st, kCacheSeconds);
  return 0;
}

// The attributes of `inode` as the kernel gets them, into `st`: 0 or the
// error number.
int attributes_of(FuseBinding& binding, std::uint64_t inode, FileContext context, struct stat& st) {
  FileInfo info;
  const NtStatus status = callbacks(binding).get_file_info(*binding.file_system, context, info);
  if (!is_success(status)) return error_of(status);
  Node* node = binding.inodes.find(inode);
  if (node != nullptr) node->last_info = info;
  stat_of(binding, inode, context, info, st);
  if (node != nullptr && node->state != NodeState::Named) st.st_nlink = 0;  // removed while open
  return 0;
}

int reply_attributes(fuse_req_t req, FuseBinding& binding, std::uint64_t inode, FileContext context) {
  struct stat st;
  if (const int error = attributes_of(binding, inode, context, st); error != 0) return error;
  fuse_reply_attr(req, &st, kCacheSeconds);
  return 0;
}

void do_getattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    const std::lock_guard<std::mutex> guard(binding.names_mutex);
    const Node* node = binding.inodes.find(inode);
    if (node == nullptr) return ENOENT;
    if (node->state == NodeState::Gone) return reply_gone_attributes(req, binding, inode, *node);
    return with_inode(binding, inode, fi, [&](FileContext context) {
      return reply_attributes(req, binding, inode, context);
    });
  });
}

// Only the write bits mean something here (the read-only attribute). A mode
// that changes nothing the pool keeps commits nothing, so programs that set
// the mode of every file they write (tar, cp -p, rsync) pay no durable write
// for it; one that changes the attribute also sets the change time to now.
NtStatus change_mode(FuseBinding& binding, FileContext context, mode_t mode) {
  FileInfo info;
  const NtStatus status = callbacks(binding).get_file_info(*binding.file_system, context, info);
  if (!is_success(status)) return status;
  const std::uint32_t current = info.file_attributes;
  const std::uint32_t wanted = (mode & 0222) != 0 ? current & ~kFileAttributeReadOnly : current | kFileAttributeReadOnly;
  if (wanted == current) return kStatusSuccess;
  return callbacks(binding).set_basic_info(*binding.file_system, context, wanted, 0, 0, 0,
                                           platform::system_time_as_filetime(), info);
}

// The access, modification and change times the request sets (0: kept).
struct TimeChange {
  std::uint64_t access = 0;
  std::uint64_t write = 0;
  std::uint64_t change = 0;
};

std::optional<TimeChange> time_change(const struct stat& attr, int to_set, std::uint64_t now) {
  TimeChange change;
  const auto pick = [&](int set, int set_now, const timespec& given, std::uint64_t& into) {
    if ((to_set & set_now) != 0) {
      into = now;
    } else if ((to_set & set) != 0) {
      const std::optional<std::uint64_t> time = filetime_from_timespec(given, now);
      if (!time) return false;
      into = *time;
    }
    return true;
  };
  if (!pick(FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr.st_atim, change.access)) return std::nullopt;
  if (!pick(FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr.st_mtim, change.write)) return std::nullopt;
  if (!pick(FUSE_SET_ATTR_CTIME, 0, attr.st_ctim, change.change)) return std::nullopt;
  return change;
}

// Access and modification times given as they are already stored change
// nothing and commit nothing: with the writeback cache the kernel sends a
// file's cached times after every rename and removal of it, and most of
// them match; it also sends a new change time with every change of mode or
// owner, which alone is not worth a commit. When a commit is made, the
// change time is the one the kernel gives (with the writeback cache it
// keeps its own times and shows them until the file is looked up again, so
// the pool keeps what the kernel showed), or now.
NtStatus change_times(FuseBinding& binding, FileContext context, TimeChange change, std::uint64_t now) {
  FileInfo info;
  const NtStatus status = callbacks(binding).get_file_info(*binding.file_system, context, info);
  if (!is_success(status)) return status;
  const auto kept = [](std::uint64_t given, std::uint64_t stored) { return given == 0 || given == stored; };
  if (kept(change.access, info.last_access_time) && kept(change.write, info.last_write_time)) return kStatusSuccess;
  return callbacks(binding).set_basic_info(*binding.file_system, context, kInvalidFileAttributes, 0, change.access,
                                           change.write, change.change != 0 ? change.change : now, info);
}

// Linux metadata: the permissions, owner and group the request sets, in one
// change, and none when they are what the entry has (as change_mode). The
// kernel has checked that the caller may (default_permissions).
NtStatus change_ownership(FuseBinding& binding, FileContext context, const struct stat& attr, int to_set) {
  FileInfo info;
  const NtStatus status = callbacks(binding).get_file_info(*binding.file_system, context, info);
  if (!is_success(status)) return status;
  const auto wanted = [&](int flag, std::uint32_t given, std::uint32_t current) {
    return (to_set & flag) != 0 && given != current ? given : kKeepOwner;
  };
  const std::uint32_t permissions = wanted(FUSE_SET_ATTR_MODE, attr.st_mode & 07777, info.posix.permissions);
  const std::uint32_t owner = wanted(FUSE_SET_ATTR_UID, attr.st_uid, info.posix.owner);
  const std::uint32_t group = wanted(FUSE_SET_ATTR_GID, attr.st_gid, info.posix.group);
  if (permissions == kKeepPermissions && owner == kKeepOwner && group == kKeepOwner) return kStatusSuccess;
  return callbacks(binding).set_ownership(*binding.file_system, context, permissions, owner, group, info);
}

int change_attributes(FuseBinding& binding, FileContext context, const struct stat& attr, int to_set,
                      const std::optional<TimeChange>& times, std::uint64_t now) {
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
    if (attr.st_size < 0) return EINVAL;
    FileInfo info;
    const NtStatus status = callbacks(binding).set_file_size(*binding.file_system, context,
                                                             static_cast<std::uint64_t>(attr.st_size), false, info);
    if (!is_success(status)) return error_of(status);
  }
  if (binding.posix && (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    if (const int error = error_of(change_ownership(binding, context, attr, to_set)); error != 0) return error;
  } else if ((to_set & FUSE_SET_ATTR_MODE) != 0) {
    if (const int error = error_of(change_mode(binding, context, attr.st_mode)); error != 0) return error;
  }
  if (times && (times->access != 0 || times->write != 0 || times->change != 0)) {
    if (const int error = error_of(change_times(binding, context, *times, now)); error != 0) return error;
  }
  return 0;
}

constexpr int kTimeFlags = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                           FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;

void do_setattr(fuse_req_t req, fuse_ino_t inode, struct stat* attr, int to_set, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    std::unique_lock<std::mutex> guard(binding.names_mutex);
    Node* node = binding.inodes.find(inode);
    if (node == nullptr) return ENOENT;
    // Without Linux metadata every file belongs to the mounting user:
    // changing the owner to anybody else is refused, keeping it is allowed.
    const StatDefaults& defaults = binding.stat_defaults;
    if (!binding.posix && (((to_set & FUSE_SET_ATTR_UID) != 0 && attr->st_uid != defaults.owner) ||
                           ((to_set & FUSE_SET_ATTR_GID) != 0 && attr->st_gid != defaults.group))) {
      return EPERM;
    }
    const std::uint64_t now = platform::system_time_as_filetime();
    const std::optional<TimeChange> times =
        (to_set & kTimeFlags) != 0 ? time_change(*attr, to_set, now) : std::optional<TimeChange>(TimeChange{});
    if (!times) return EINVAL;
    // A deleted file keeps what the kernel writes back of it (its times)
    // for as long as the kernel knows it: there is nothing to store it in.
    if (node->state == NodeState::Gone) {
      if (times->access != 0) node->last_info.last_access_time = times->access;
      if (times->write != 0) node->last_info.last_write_time = times->write;
      if (times->change != 0) node->last_info.change_time = times->change;
      return reply_gone_attributes(req, binding, inode, *node);
    }
    struct stat st;
    const int error = with_inode(binding, inode, fi, [&](FileContext context) {
      if (const int error = change_attributes(binding, context, *attr, to_set, times, now); error != 0) return error;
      return attributes_of(binding, inode, context, st);
    });
    if (error != 0) return error;
    guard.unlock();
    if (const int settled = settle(binding); settled != 0) return settled;
    fuse_reply_attr(req, &st, kCacheSeconds);
    return 0;
  });
}

// Reads the whole listing of the open folder into its handle: ".", "..",
// and every entry but the parked names at the root.
int read_listing(FuseBinding& binding, OpenHandle& handle) {
  handle.entries.clear();
  const Node* node = binding.inodes.find(handle.inode);
  const std::uint64_t parent = node != nullptr ? node->parent : kRootInode;
  handle.entries.push_back({".", handle.inode, S_IFDIR});
  handle.entries.push_back({"..", parent, S_IFDIR});
  if (node == nullptr || node->state == NodeState::Gone) return 0;  // a removed folder lists nothing
  const std::string folder = binding.inodes.path_of(handle.inode);
  const bool root = handle.inode == kRootInode;
  bool converted = true;
  const NtStatus status = list_folder(*binding.file_system, handle.context, [&](const DirInfo& entry) {
    if (root && is_parked_name(std::u16string_view(entry.file_name))) return;
    std::optional<std::string> name = platform::utf16_to_utf8(entry.file_name);
    if (!name) {
      converted = false;
      return;
    }
    const std::uint64_t inode = binding.inodes.number_for(entry.file_info, child_path(folder, *name));
    handle.entries.push_back({std::move(*name), inode, file_type_of(entry.file_info)});
  });
  if (!is_success(status)) return error_of(status);
  return converted ? 0 : EIO;
}

void do_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    OpenHandle& handle = handle_of(fi);
    if (offset == 0) {
      const std::lock_guard<std::mutex> guard(binding.names_mutex);
      if (const int error = read_listing(binding, handle); error != 0) return error;
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (auto at = static_cast<std::size_t>(offset); at < handle.entries.size(); ++at) {
      const ListedEntry& entry = handle.entries[at];
      struct stat st {};
      st.st_ino = entry.inode;
      st.st_mode = entry.type;
      const std::size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &st,
                                                   static_cast<off_t>(at + 1));
      if (needed > size - used) break;
      used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
    return 0;
  });
}

}  // namespace

void keep_handle(FuseBinding& binding, fuse_file_info* fi, std::unique_ptr<OpenHandle> handle) {
  if (Node* node = binding.inodes.find(handle->inode)) ++node->open_handles;
  const std::lock_guard<std::mutex> guard(binding.handles_mutex);
  binding.open_handles.insert(handle.get());
  fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
}

// Makes a file created without write permission read-only; best effort,
// since a release cannot fail (a pool without attributes keeps none).
void apply_read_only(FuseBinding& binding, FileContext context) {
  FileInfo info;
  if (!is_success(callbacks(binding).get_file_info(*binding.file_system, context, info))) return;
  callbacks(binding).set_basic_info(*binding.file_system, context, info.file_attributes | kFileAttributeReadOnly, 0,
                                    0, 0, 0, info);
}

void release_handle(FuseBinding& binding, std::unique_ptr<OpenHandle> handle) {
  {
    const std::lock_guard<std::mutex> guard(binding.handles_mutex);
    binding.open_handles.erase(handle.get());
  }
  FileSystem& fs = *binding.file_system;
  if (handle->read_only_on_release) apply_read_only(binding, handle->context);
  callbacks(binding).cleanup(fs, handle->context, nullptr, 0);
  callbacks(binding).close(fs, handle->context);
  Node* node = binding.inodes.find(handle->inode);
  if (node == nullptr) return;
  if (node->open_handles > 0) --node->open_handles;
  if (node->open_handles == 0 && node->state == NodeState::Parked) {
    const std::string path = binding.inodes.path_of(handle->inode);
    std::u16string name;
    // A parked file that cannot be deleted now stays parked; the next mount
    // deletes it before it serves.
    if (name_from_path(path, name) == 0) {
      OpenedEntry parked(fs, name, kFileNonDirectoryFile, kDeleteAccess);
      if (parked.ok()) static_cast<void>(delete_entry(fs, parked));
    }
    binding.inodes.deleted(handle->inode, path);
  }
  binding.inodes.drop_if_unused(handle->inode);
}

int name_from_path(const std::string& path, std::u16string& name) {
  if (exceeds_name_limits(path)) return ENAMETOOLONG;
  std::optional<std::u16string> converted = name_for_path(path);
  if (!converted) return EINVAL;
  name = std::move(*converted);
  return 0;
}

std::uint32_t access_for_flags(const FuseBinding& binding, int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return binding.writeback ? kFileGenericRead | kFileGenericWrite : kFileGenericWrite;
    case O_RDWR:
      return kFileGenericRead | kFileGenericWrite;
    default:
      return kFileGenericRead;
  }
}

void stat_of(FuseBinding& binding, std::uint64_t inode, FileContext context, const FileInfo& info, struct stat& st) {
  fill_stat(info, allocated_size(binding, context, info), inode, binding.stat_defaults, st);
  if (is_directory(info)) st.st_nlink += subdirectories(binding, binding.inodes.find(inode), context);
}

void entry_of(FuseBinding& binding, std::uint64_t parent, const std::string& name, const std::string& path,
              FileContext context, const FileInfo& info, fuse_entry_param& entry) {
  const std::uint64_t inode = binding.inodes.number_for(info, path);
  binding.inodes.remember(inode, parent, name, info);
  entry = fuse_entry_param{};
  entry.ino = inode;
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
  stat_of(binding, inode, context, info, entry.attr);
}

namespace {

// The kernel never learnt of the entry a failed answer carried.
void forget_unanswered(FuseBinding& binding, std::uint64_t inode) {
  if (Node* node = binding.inodes.find(inode); node != nullptr) --node->lookups;
  binding.inodes.drop_if_unused(inode);
}

}  // namespace

int reply_entry(fuse_req_t req, FuseBinding& binding, std::uint64_t parent, const std::string& name,
                const std::string& path, FileContext context, const FileInfo& info) {
  fuse_entry_param entry;
  entry_of(binding, parent, name, path, context, info, entry);
  if (fuse_reply_entry(req, &entry) != 0) forget_unanswered(binding, entry.ino);
  return 0;
}

void answer_entry(fuse_req_t req, FuseBinding& binding, const fuse_entry_param& entry) {
  const int error = settle(binding);
  if (error == 0 && fuse_reply_entry(req, &entry) == 0) return;
  if (error != 0) fuse_reply_err(req, error);
  const std::lock_guard<std::mutex> guard(binding.names_mutex);
  forget_unanswered(binding, entry.ino);
}

int child_of(FuseBinding& binding, std::uint64_t parent, const char* name, std::string& path, int parked_error) {
  const Node* folder = binding.inodes.find(parent);
  if (folder == nullptr || folder->state != NodeState::Named) return ENOENT;
  if (parent == kRootInode && is_parked_name(std::string_view(name))) return parked_error;
  path = child_path(binding.inodes.path_of(parent), name);
  return 0;
}

void invalidate_pages(FuseBinding& binding, std::uint64_t inode, std::uint64_t offset, std::uint64_t length) {
  if (binding.session == nullptr) return;
  fuse_lowlevel_notify_inval_inode(binding.session, inode, static_cast<off_t>(offset), static_cast<off_t>(length));
}

void add_handle_requests(fuse_lowlevel_ops& operations) {
  operations.getattr = do_getattr;
  operations.setattr = do_setattr;
  operations.open = do_open;
  operations.opendir = do_opendir;
  operations.create = do_create;
  operations.read = do_read;
  operations.write = do_write;
  // No flush: a close makes nothing durable that is not durable already
  // (each write request is, and with the writeback cache the kernel sends a
  // file's pages before it would send the flush). libfuse answers ENOSYS to
  // the first close and the kernel sends no more, one request less per close.
  operations.fsync = do_fsync;
  operations.fsyncdir = do_fsync;
  operations.release = do_release;
  operations.releasedir = do_release;
  operations.readdir = do_readdir;
}

}  // namespace teskar::fsp::fuse_request

namespace teskar::fsp {

void close_open_handles(FuseBinding& binding) {
  std::unordered_set<fuse_request::OpenHandle*> left;
  {
    const std::lock_guard<std::mutex> guard(binding.handles_mutex);
    left = binding.open_handles;
  }
  const std::lock_guard<std::mutex> guard(binding.names_mutex);
  for (fuse_request::OpenHandle* handle : left) {
    fuse_request::release_handle(binding, std::unique_ptr<fuse_request::OpenHandle>(handle));
  }
}

}  // namespace teskar::fsp
