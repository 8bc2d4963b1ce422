#include "platform/fsp/fuse/fuse_operations_linux.h"

#include "platform/fsp/fuse/fuse_request_linux.h"

namespace teskar::fsp {
namespace {

// A write request carries up to this many bytes: one commit per MiB of a
// large sequential write instead of one per 128 KiB. The kernel breaks the
// session above 1 MiB.
constexpr unsigned kMaxRequestBytes = 1024 * 1024;

// The pool keeps times in 100 ns units; the kernel rounds the times it sets
// itself to them, so that a time shown before an unmount is the time shown
// after the remount.
constexpr unsigned kTimeGranularityNanoseconds = 100;

void initialise(void* user_data, fuse_conn_info* connection) {
  const auto& binding = *static_cast<const FuseBinding*>(user_data);
  connection->max_write = kMaxRequestBytes;
  connection->max_readahead = kMaxRequestBytes;
  connection->time_gran = kTimeGranularityNanoseconds;
  if ((connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // A file's cached pages stay when its size or modification time changes:
  // only this mount changes the pool, and every change passes the kernel,
  // which updates or drops the pages it changes. Dropping them on every
  // such change would read a file written through the mount from the pool
  // again.
  connection->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  // Without the writeback cache every write reaches the pool as its own
  // request and is durable when it returns. With it, the kernel holds
  // written pages and sends them before it answers fsync, fdatasync and
  // close (flush), and when it writes back on its own.
  // POSIX ACLs, stored as the extended attributes that hold them: the
  // kernel checks permissions by them, the file system keeps them and the
  // mode in step and gives a folder's default ACL to new entries, which
  // replaces the caller's umask (so the kernel leaves the umask to it).
  if (binding.posix && (connection->capable & FUSE_CAP_POSIX_ACL) != 0) {
    connection->want |= FUSE_CAP_POSIX_ACL;
    if ((connection->capable & FUSE_CAP_DONT_MASK) != 0) connection->want |= FUSE_CAP_DONT_MASK;
  }
  // File handles (name_to_handle_at, NFS) name a file by its inode number,
  // which the file system's stable index number is; the kernel asks for
  // "." of a number it no longer knows, and ".." of a folder.
  const bool findable = binding.file_system->interface().name_of_index != nullptr;
  if (findable && (connection->capable & FUSE_CAP_EXPORT_SUPPORT) != 0) connection->want |= FUSE_CAP_EXPORT_SUPPORT;
  const bool writeback = binding.writeback && (connection->capable & FUSE_CAP_WRITEBACK_CACHE) != 0;
  if (writeback) {
    connection->want |= FUSE_CAP_WRITEBACK_CACHE;
  } else {
    connection->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  }
}

}  // namespace

fuse_lowlevel_ops make_fuse_operations() {
  fuse_lowlevel_ops operations{};
  operations.init = initialise;
  fuse_request::add_handle_requests(operations);
  fuse_request::add_namespace_requests(operations);
  fuse_request::add_posix_requests(operations);
  return operations;
}

}  // namespace teskar::fsp
