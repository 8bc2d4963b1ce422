#include "platform/fsp/fuse_operations_linux.h"

#include "platform/fsp/fuse_request_linux.h"

namespace teskar::fsp {
namespace {

// A write request carries up to this many bytes: one commit per MiB of a
// large sequential write instead of one per 128 KiB. The kernel breaks the
// session above 1 MiB.
constexpr unsigned kMaxRequestBytes = 1024 * 1024;

void* initialise(fuse_conn_info* connection, fuse_config* config) {
  config->use_ino = 1;      // st_ino is the file's index number
  config->nullpath_ok = 1;  // handles work without a path, also after their file was removed
  // A file removed (or replaced by a rename) while open keeps working for
  // its handles: FUSE renames it to a hidden name and removes it at its last
  // release, as Linux programs expect of their scratch files.
  config->hard_remove = 0;
  // A file opened again keeps its cached pages while its size and
  // modification time are unchanged. Only this mount changes the pool (its
  // members are held exclusively) and every change passes the kernel's
  // cache, so an unchanged file reads the same.
  config->auto_cache = 1;
  connection->max_write = kMaxRequestBytes;
  connection->max_readahead = kMaxRequestBytes;
  if ((connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Without the writeback cache every write reaches the pool as its own
  // request and is durable when it returns. With it, the kernel holds
  // written pages and sends them before it answers fsync, fdatasync and
  // close (flush), and when it writes back on its own.
  const auto& binding = *static_cast<const FuseBinding*>(fuse_get_context()->private_data);
  const bool writeback = binding.writeback && (connection->capable & FUSE_CAP_WRITEBACK_CACHE) != 0;
  if (writeback) {
    connection->want |= FUSE_CAP_WRITEBACK_CACHE;
  } else {
    connection->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  }
  return fuse_get_context()->private_data;
}

}  // namespace

fuse_operations make_fuse_operations() {
  fuse_operations operations{};
  operations.init = initialise;
  fuse_request::add_handle_requests(operations);
  fuse_request::add_namespace_requests(operations);
  return operations;
}

}  // namespace teskar::fsp
