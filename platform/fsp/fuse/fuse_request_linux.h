#pragma once
// What the FUSE request handlers share: the file system they serve, the
// per-open-file record FUSE keeps for them, short-lived opens for requests
// that come without an open file, and the answers that name an inode.

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/fsp/fuse/fuse_opened_entry_linux.h"
#include "platform/fsp/fuse/fuse_operations_linux.h"

namespace teskar::fsp::fuse_request {

// How long the kernel may keep names, missing names and attributes without
// asking again. Only this mount changes the pool (its members are held
// exclusively), and every change it makes passes the kernel, which drops
// what the change makes stale.
constexpr double kCacheSeconds = 10.0;

inline FuseBinding& binding_of(fuse_req_t req) { return *static_cast<FuseBinding*>(fuse_req_userdata(req)); }

inline const FileSystemInterface& callbacks(FuseBinding& binding) { return binding.file_system->interface(); }

// 0 for success, else the positive error number of `status`.
inline int error_of(NtStatus status) { return is_success(status) ? 0 : errno_for_status(status); }

// Waits until the changes this request made are durable, as the file
// system says (await_changes); 0 or the error number to reply with. Call it
// without names_mutex, before the answer, so that concurrent requests share
// the file system's commits.
inline int settle(FuseBinding& binding) {
  const auto await_changes = callbacks(binding).await_changes;
  return await_changes == nullptr ? 0 : error_of(await_changes(*binding.file_system));
}

// Runs a request's body, which either replies itself and returns 0 or
// returns the error number to reply with. Nothing may unwind into FUSE's C
// code, so an escaped exception becomes an error number.
template <typename Body>
void serve(fuse_req_t req, Body&& body) noexcept {
  int error = 0;
  try {
    error = body();
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (...) {
    error = EIO;
  }
  if (error != 0) fuse_reply_err(req, error);
}

// One entry of a listing as the kernel gets it.
struct ListedEntry {
  std::string name;
  std::uint64_t inode = 0;
  mode_t type = S_IFREG;  // S_IFDIR, S_IFLNK...
};

// What FUSE keeps for one open file (fuse_file_info::fh).
struct OpenHandle {
  FileContext context = nullptr;
  std::uint64_t inode = 0;
  // Created without write permission: the read-only attribute is set when
  // this handle, the one that created the file, is released, so that the
  // creator can still write what it came to write.
  bool read_only_on_release = false;
  // A folder's entries, read when a listing starts at its beginning.
  std::vector<ListedEntry> entries;
};

inline OpenHandle& handle_of(const fuse_file_info* fi) {
  return *reinterpret_cast<OpenHandle*>(static_cast<std::uintptr_t>(fi->fh));
}

// Hands `handle` to FUSE and records it as open (also on its inode). Call
// with the names mutex held.
void keep_handle(FuseBinding& binding, fuse_file_info* fi, std::unique_ptr<OpenHandle> handle);

// Closes `handle` as its release does: Cleanup and Close, then, when it was
// the last one open on a file removed while open, deletes that file. Call
// with the names mutex held.
void release_handle(FuseBinding& binding, std::unique_ptr<OpenHandle> handle);

// The WinFsp-style name of `path` into `name`: 0, ENAMETOOLONG for a
// component over 255 bytes or a path over 1024 bytes (the limits of the
// pool's names), or EINVAL for a path no name can stand for.
int name_from_path(const std::string& path, std::u16string& name);

// What a request makes: through create, its options and attributes; for a
// file system that keeps Linux metadata (FuseBinding::posix), the node.
struct NewEntry {
  std::uint32_t create_options = 0;
  std::uint32_t attributes = 0;
  NodeRequest node;
};

// The node the caller of `req` makes: `mode`'s type and permissions, owned
// by the caller's user and group (a set-group-ID folder's group is the file
// system's to give).
NodeRequest node_for(fuse_req_t req, mode_t mode, dev_t device = 0, std::string_view link_target = {});

// Makes `name` (make_node or create, as the binding says) and opens it with
// `granted_access` into `context` and `info`.
NtStatus make_new(FuseBinding& binding, const std::u16string& name, const NewEntry& what,
                  std::uint32_t granted_access, FileContext& context, FileInfo& info);

// Runs `use` with an open context on `inode`: the handle's when there is
// one, else a temporary open of its name. A file removed while open has no
// name the kernel knows but still has a parked one. Call with the names
// mutex held.
template <typename Use>
int with_inode(FuseBinding& binding, std::uint64_t inode, const fuse_file_info* fi, Use&& use) {
  if (fi != nullptr) return use(handle_of(fi).context);
  std::u16string name;
  if (const int error = name_from_path(binding.inodes.path_of(inode), name); error != 0) return error;
  OpenedEntry entry(*binding.file_system, name, 0, kFileGenericRead);
  if (!entry.ok()) return error_of(entry.status());
  return use(entry.context());
}

// The granted access for open flags.
std::uint32_t access_for_flags(const FuseBinding& binding, int flags);

// The status of `info` (read through `context`) as the kernel gets it for
// `inode`: the bytes the data occupies, and a folder's link count.
void stat_of(FuseBinding& binding, std::uint64_t inode, FileContext context, const FileInfo& info, struct stat& st);

// Answers a lookup (or a create of a folder or file) with the file
// `context` opened at `path`, named `name` in `parent`: the kernel then
// knows its inode once more. Call with the names mutex held.
int reply_entry(fuse_req_t req, FuseBinding& binding, std::uint64_t parent, const std::string& name,
                const std::string& path, FileContext context, const FileInfo& info);

// What reply_entry answers, into `entry`, without answering: the kernel
// will know the inode once `entry` reaches it. Call with the names mutex held.
void entry_of(FuseBinding& binding, std::uint64_t parent, const std::string& name, const std::string& path,
              FileContext context, const FileInfo& info, fuse_entry_param& entry);

// Answers with `entry` (from entry_of) once the request's changes are
// durable (settle); an entry that does not reach the kernel is forgotten
// again. Call without the names mutex.
void answer_entry(fuse_req_t req, FuseBinding& binding, const fuse_entry_param& entry);

// The path of `name` in folder `parent`, into `path`: 0, ENOENT when the
// kernel asks for a folder it does not know or that is gone, or
// `parked_error` for a parked name (none of them is there for programs,
// and none can be made).
int child_of(FuseBinding& binding, std::uint64_t parent, const char* name, std::string& path,
             int parked_error = ENOENT);

// Tells the kernel that the cached pages of `inode` from `offset` on for
// `length` bytes no longer hold its data. Call with no mutex held.
void invalidate_pages(FuseBinding& binding, std::uint64_t inode, std::uint64_t offset, std::uint64_t length);

// The request handlers, by kind.
void add_handle_requests(fuse_lowlevel_ops& operations);
void add_namespace_requests(fuse_lowlevel_ops& operations);
void add_posix_requests(fuse_lowlevel_ops& operations);  // readlink and extended attributes

}  // namespace teskar::fsp::fuse_request
