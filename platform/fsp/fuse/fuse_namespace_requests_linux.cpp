// Requests that name files: look them up and forget them, make, remove and
// rename them, and the volume's statistics; and the requests this file
// system does not support.

#include <fcntl.h>
#include <limits.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <optional>

#include "platform/base/unicode.h"
#include "platform/fsp/fuse/fuse_hidden_files_linux.h"
#include "platform/fsp/fuse/fuse_request_linux.h"

namespace teskar::fsp::fuse_request {
namespace {

bool is_directory(const FileInfo& info) { return (info.file_attributes & kFileAttributeDirectory) != 0; }

// Whether a failed lookup means that nothing has the name: a name that no
// file here can have is simply not there either, since programs probe such
// names (git asks whether "HEAD~1:f" is a file) and take anything but ENOENT
// for a failure.
bool means_absent(int error) { return error == ENOENT || error == EINVAL; }

// Tells the kernel that nothing is named so, for as long as it keeps names.
int reply_absent(fuse_req_t req) {
  fuse_entry_param entry{};
  entry.entry_timeout = kCacheSeconds;
  fuse_reply_entry(req, &entry);
  return 0;
}

// Knows `inode` again, with the folders on its way, from the file system's
// name for its index number: the kernel found it by a file handle after it
// (or the mount) forgot it. 0, or ENOENT for a file that is gone (which the
// kernel turns into ESTALE). Call with the names mutex held.
int find_again(FuseBinding& binding, std::uint64_t inode) {
  const auto name_of_index = callbacks(binding).name_of_index;
  std::u16string wide;
  if (name_of_index == nullptr || !is_success(name_of_index(*binding.file_system, inode, wide))) return ENOENT;
  const std::optional<std::string> text = platform::utf16_to_utf8(wide);
  if (!text || text->empty() || text->front() != '\\') return ENOENT;
  std::uint64_t parent = kRootInode;
  std::string path;
  for (std::size_t at = 1; at < text->size();) {
    const std::size_t end = std::min(text->find('\\', at), text->size());
    const std::string component = text->substr(at, end - at);
    path = child_path(path.empty() ? "/" : path, component);
    std::u16string step;
    if (const int error = name_from_path(path, step); error != 0) return ENOENT;
    OpenedEntry entry(*binding.file_system, step, 0, kFileGenericRead);
    if (!entry.ok()) return ENOENT;
    const std::uint64_t number = binding.inodes.number_for(entry.info(), path);
    binding.inodes.place(number, parent, component, entry.info());
    parent = number;
    at = end + 1;
  }
  return parent == inode ? 0 : ENOENT;
}

// Export support: "." names `inode` itself, ".." its folder; either may be
// an inode this mount has to find again first.
int reply_self_or_parent(fuse_req_t req, FuseBinding& binding, fuse_ino_t inode, bool parent) {
  if (binding.inodes.find(inode) == nullptr) {
    if (parent) return ENOENT;
    if (const int error = find_again(binding, inode); error != 0) return error;
  }
  const Node& node = *binding.inodes.find(inode);
  if (node.state != NodeState::Named) return ENOENT;
  const std::uint64_t target = parent ? node.parent : inode;
  const std::string path = binding.inodes.path_of(target);
  std::u16string wide;
  if (const int error = name_from_path(path, wide); error != 0) return error;
  OpenedEntry entry(*binding.file_system, wide, 0, kFileGenericRead);
  if (!entry.ok()) return error_of(entry.status());
  const Node& named = *binding.inodes.find(target);
  return reply_entry(req, binding, named.parent, named.name, path, entry.context(), entry.info());
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    const std::lock_guard<std::mutex> guard(binding.names_mutex);
    const std::string_view asked(name);
    if (asked == "." || asked == "..") return reply_self_or_parent(req, binding, parent, asked == "..");
    std::string path;
    if (const int error = child_of(binding, parent, name, path); error != 0) {
      return binding.inodes.find(parent) != nullptr ? reply_absent(req) : error;
    }
    std::u16string wide;
    if (const int error = name_from_path(path, wide); error != 0) {
      return means_absent(error) ? reply_absent(req) : error;
    }
    OpenedEntry entry(*binding.file_system, wide, 0, kFileGenericRead);
    if (!entry.ok()) {
      const int error = error_of(entry.status());
      return means_absent(error) ? reply_absent(req) : error;
    }
    return reply_entry(req, binding, parent, name, path, entry.context(), entry.info());
  });
}

void do_forget(fuse_req_t req, fuse_ino_t inode, uint64_t count) {
  FuseBinding& binding = binding_of(req);
  {
    const std::lock_guard<std::mutex> guard(binding.names_mutex);
    binding.inodes.forget(inode, count);
  }
  fuse_reply_none(req);
}

void do_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  FuseBinding& binding = binding_of(req);
  {
    const std::lock_guard<std::mutex> guard(binding.names_mutex);
    for (size_t i = 0; i < count; ++i) binding.inodes.forget(forgets[i].ino, forgets[i].nlookup);
  }
  fuse_reply_none(req);
}

// Adds `change` to the known count of subfolders of `folder`.
void count_subfolders(FuseBinding& binding, std::uint64_t folder, int change) {
  Node* node = binding.inodes.find(folder);
  if (node == nullptr || !node->subdirectories) return;
  if (change < 0 && *node->subdirectories == 0) {
    node->subdirectories.reset();  // count again
    return;
  }
  *node->subdirectories = static_cast<std::uint32_t>(static_cast<int>(*node->subdirectories) + change);
}

// Creates `name` in `parent`, lets it go and gives the entry to answer with
// (answer_entry). Call with the names mutex held.
int make_entry(FuseBinding& binding, fuse_ino_t parent, const char* name, const NewEntry& what,
               fuse_entry_param& entry) {
  std::string path;
  if (const int error = child_of(binding, parent, name, path, EPERM); error != 0) return error;
  std::u16string wide;
  if (const int error = name_from_path(path, wide); error != 0) return error;
  FileContext context = nullptr;
  FileInfo info;
  const NtStatus status = make_new(binding, wide, what, kFileGenericWrite, context, info);
  if (!is_success(status)) return error_of(status);
  struct Closer {
    FuseBinding& binding;
    FileContext context;
    const std::u16string& name;
    ~Closer() {
      callbacks(binding).cleanup(*binding.file_system, context, name.c_str(), 0);
      callbacks(binding).close(*binding.file_system, context);
    }
  } closer{binding, context, wide};
  if (is_directory(info)) count_subfolders(binding, parent, +1);
  entry_of(binding, parent, name, path, context, info, entry);
  return 0;
}

// Makes an entry as make_entry does and answers with it.
int make_and_answer(fuse_req_t req, fuse_ino_t parent, const char* name, const NewEntry& what) {
  FuseBinding& binding = binding_of(req);
  fuse_entry_param entry;
  {
    const std::lock_guard<std::mutex> guard(binding.names_mutex);
    if (const int error = make_entry(binding, parent, name, what, entry); error != 0) return error;
  }
  answer_entry(req, binding, entry);
  return 0;
}

void do_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  serve(req, [&] { return make_and_answer(req, parent, name, {kFileDirectoryFile, 0, node_for(req, S_IFDIR | mode)}); });
}

// Without Linux metadata only files can be made, the write bits standing for
// the read-only attribute.
void do_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t device) {
  serve(req, [&] {
    const bool posix = binding_of(req).posix;
    const mode_t type = mode & S_IFMT;
    const bool known = type == S_IFREG || type == S_IFIFO || type == S_IFSOCK || type == S_IFCHR || type == S_IFBLK;
    if (posix ? !known : type != S_IFREG) return EPERM;
    const std::uint32_t attributes = (mode & 0222) == 0 ? kFileAttributeReadOnly : 0;
    return make_and_answer(req, parent, name, {kFileNonDirectoryFile, attributes, node_for(req, mode, device)});
  });
}

void do_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  serve(req, [&] {
    if (!binding_of(req).posix) return EPERM;
    const std::string_view link(target);
    if (link.size() >= PATH_MAX) return ENAMETOOLONG;
    return make_and_answer(req, parent, name, {kFileNonDirectoryFile, 0, node_for(req, S_IFLNK | 0777, 0, link)});
  });
}

// Where a file that handles hold open goes when its name must: a name of
// its own at the root, which no program sees.
struct ParkedName {
  std::string name;
  std::string path;
  std::u16string wide;  // the path as the file system takes it
};

int parked_name_of(std::uint64_t inode, ParkedName& parked) {
  parked.name = parked_name(inode);
  parked.path = child_path("/", parked.name);
  return name_from_path(parked.path, parked.wide);
}

// Tells the inode table that the file `inode`, named `path` until now,
// went to `parked`: its last release deletes it.
void note_parked(FuseBinding& binding, std::uint64_t inode, const std::string& path, const ParkedName& parked) {
  binding.inodes.moved(inode, path, kRootInode, parked.name, parked.path);
  binding.inodes.find(inode)->state = NodeState::Parked;
}

// Moves the file `entry` (named `path`, inode `inode`), which handles hold
// open, to its parked name: its name is free at once, its handles keep
// working, and its last release deletes it.
int park(FuseBinding& binding, const OpenedEntry& entry, const std::u16string& name, const std::string& path,
         std::uint64_t inode) {
  ParkedName parked;
  if (const int error = parked_name_of(inode, parked); error != 0) return error;
  const NtStatus status =
      callbacks(binding).rename(*binding.file_system, entry.context(), name.c_str(), parked.wide.c_str(), false);
  if (!is_success(status)) return error_of(status);
  note_parked(binding, inode, path, parked);
  return 0;
}

// Removes the name `path` in `parent`. A file that handles hold open is
// parked; anything else is deleted as delete_entry does.
int remove_name(FuseBinding& binding, std::uint64_t parent, const std::string& path, bool directory) {
  std::u16string name;
  if (const int error = name_from_path(path, name); error != 0) return error;
  const std::uint32_t kind = directory ? kFileDirectoryFile : kFileNonDirectoryFile;
  OpenedEntry entry(*binding.file_system, name, kind, kDeleteAccess);
  if (!entry.ok()) return error_of(entry.status());
  const std::uint64_t inode = binding.inodes.number_for(entry.info(), path);
  const Node* node = binding.inodes.find(inode);
  if (!directory && node != nullptr && node->open_handles > 0) return park(binding, entry, name, path, inode);
  if (const NtStatus status = delete_entry(*binding.file_system, entry); !is_success(status)) return error_of(status);
  binding.inodes.deleted(inode, path);
  if (directory) count_subfolders(binding, parent, -1);
  return 0;
}

int remove_child(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  FuseBinding& binding = binding_of(req);
  {
    const std::lock_guard<std::mutex> guard(binding.names_mutex);
    std::string path;
    if (const int error = child_of(binding, parent, name, path); error != 0) return error;
    if (const int error = remove_name(binding, parent, path, directory); error != 0) return error;
  }
  if (const int error = settle(binding); error != 0) return error;
  fuse_reply_err(req, 0);
  return 0;
}

void do_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  serve(req, [&] { return remove_child(req, parent, name, false); });
}

void do_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  serve(req, [&] { return remove_child(req, parent, name, true); });
}

// Removes an existing destination of a replacing rename, as unlink or rmdir
// would; 0 when there is none.
int clear_destination(FuseBinding& binding, std::uint64_t parent, const std::string& path,
                      const std::u16string& target, const FileInfo& source, unsigned int flags) {
  bool target_is_directory = false;
  {
    OpenedEntry existing(*binding.file_system, target, 0, kDeleteAccess);
    if (existing.status() == kStatusObjectNameNotFound) return 0;
    if (!existing.ok()) return error_of(existing.status());
    if ((flags & RENAME_NOREPLACE) != 0) return EEXIST;
    target_is_directory = is_directory(existing.info());
  }
  if (is_directory(source) && !target_is_directory) return ENOTDIR;
  if (!is_directory(source) && target_is_directory) return EISDIR;
  return remove_name(binding, parent, path, target_is_directory);
}

// Moves the source onto the file `target_name` (inode `target_inode`),
// which handles hold open, parking that one in the same change, when the
// file system can (replace_parking).
NtStatus replace_parking(FuseBinding& binding, const std::string& to, const std::u16string& target_name,
                         std::uint64_t target_inode, const OpenedEntry& source, const std::u16string& source_name) {
  const auto replace = callbacks(binding).replace_parking;
  if (replace == nullptr) return kStatusNotSupported;
  ParkedName parked;
  if (parked_name_of(target_inode, parked) != 0) return kStatusNotSupported;
  const NtStatus status =
      replace(*binding.file_system, source.context(), source_name.c_str(), target_name.c_str(), parked.wide.c_str());
  if (is_success(status)) note_parked(binding, target_inode, to, parked);
  return status;
}

// Replaces an existing destination in one request when the file system can
// (ReplaceIfExists): the destination's name never goes missing in between.
// A destination file that handles hold open is parked in the same change,
// since its name must go while its data stays. Returns kStatusNotSupported
// when the file system replaces nothing itself, which leaves the caller to
// remove the destination first.
NtStatus replace_in_one_step(FuseBinding& binding, fuse_ino_t new_parent, const std::string& to,
                             const std::u16string& target_name, const OpenedEntry& source,
                             const std::u16string& source_name, unsigned int flags) {
  std::uint64_t target_inode = 0;
  bool target_is_directory = false;
  bool held_open = false;
  {
    OpenedEntry existing(*binding.file_system, target_name, 0, kDeleteAccess);
    if (!existing.ok() || (flags & RENAME_NOREPLACE) != 0) return kStatusNotSupported;
    target_is_directory = is_directory(existing.info());
    if (target_is_directory != is_directory(source.info())) return kStatusNotSupported;
    target_inode = binding.inodes.number_for(existing.info(), to);
    const Node* node = binding.inodes.find(target_inode);
    held_open = !target_is_directory && node != nullptr && node->open_handles > 0;
  }
  if (held_open) return replace_parking(binding, to, target_name, target_inode, source, source_name);
  const NtStatus status = callbacks(binding).rename(*binding.file_system, source.context(), source_name.c_str(),
                                                    target_name.c_str(), true);
  if (!is_success(status)) return status;
  binding.inodes.deleted(target_inode, to);
  if (target_is_directory) count_subfolders(binding, new_parent, -1);
  return status;
}

int rename_child(FuseBinding& binding, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                 const char* new_name, unsigned int flags) {
  if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return EINVAL;
  std::string from, to;
  if (const int error = child_of(binding, parent, name, from); error != 0) return error;
  if (const int error = child_of(binding, new_parent, new_name, to, EPERM); error != 0) return error;
  std::u16string source_name, target_name;
  if (const int error = name_from_path(from, source_name); error != 0) return error;
  if (const int error = name_from_path(to, target_name); error != 0) return error;
  OpenedEntry source(*binding.file_system, source_name, 0, kDeleteAccess);
  if (!source.ok()) return error_of(source.status());
  if (source_name == target_name) return 0;  // renaming a file to itself changes nothing
  const std::uint64_t inode = binding.inodes.number_for(source.info(), from);
  NtStatus status = replace_in_one_step(binding, new_parent, to, target_name, source, source_name, flags);
  if (status == kStatusNotSupported) {
    const int cleared = clear_destination(binding, new_parent, to, target_name, source.info(), flags);
    if (cleared != 0) return cleared;
    status = callbacks(binding).rename(*binding.file_system, source.context(), source_name.c_str(),
                                       target_name.c_str(), false);
  }
  if (!is_success(status)) return error_of(status);
  binding.inodes.moved(inode, from, new_parent, new_name, to);
  if (is_directory(source.info()) && parent != new_parent) {
    count_subfolders(binding, parent, -1);
    count_subfolders(binding, new_parent, +1);
  }
  return 0;
}

void do_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name,
               unsigned int flags) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    {
      const std::lock_guard<std::mutex> guard(binding.names_mutex);
      if (const int error = rename_child(binding, parent, name, new_parent, new_name, flags); error != 0) return error;
    }
    if (const int error = settle(binding); error != 0) return error;
    fuse_reply_err(req, 0);
    return 0;
  });
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
  serve(req, [&] {
    FuseBinding& binding = binding_of(req);
    const FileSystemInterface& table = callbacks(binding);
    VolumeInfo volume;
    const NtStatus status = table.get_volume_info(*binding.file_system, volume);
    if (!is_success(status)) return error_of(status);
    struct statvfs st {};
    st.f_bsize = binding.block_size;
    st.f_frsize = binding.block_size;
    st.f_blocks = volume.total_size / binding.block_size;
    std::uint64_t available = volume.free_size;
    if (table.get_available_size != nullptr) {
      const NtStatus counted = table.get_available_size(*binding.file_system, available);
      if (!is_success(counted)) return error_of(counted);
    }
    st.f_bfree = available / binding.block_size;
    st.f_bavail = st.f_bfree;
    st.f_namemax = binding.max_name_length;
    fuse_reply_statfs(req, &st);
    return 0;
  });
}

// A pool keeps one name per entry.
void refuse_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

}  // namespace

void add_namespace_requests(fuse_lowlevel_ops& operations) {
  operations.lookup = do_lookup;
  operations.forget = do_forget;
  operations.forget_multi = do_forget_multi;
  operations.mkdir = do_mkdir;
  operations.mknod = do_mknod;
  operations.unlink = do_unlink;
  operations.rmdir = do_rmdir;
  operations.rename = do_rename;
  operations.statfs = do_statfs;
  operations.link = refuse_link;
  operations.symlink = do_symlink;
  // fallocate stays unset: libfuse answers ENOSYS, the kernel then gives
  // programs EOPNOTSUPP and stops asking.
}

}  // namespace teskar::fsp::fuse_request
