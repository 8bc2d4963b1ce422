#pragma once
// The FUSE low-level request handlers that serve a file system's callback
// table, each calling the callbacks that WinFsp would call for the same
// request. The kernel names files by inode number; the handlers keep the
// inodes it knows (fuse_inode_table_linux.h).

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <mutex>
#include <unordered_set>

#include "platform/fsp/file_system.h"
#include "platform/fsp/fuse/fuse_inode_table_linux.h"
#include "platform/fsp/fuse/fuse_translation_linux.h"

namespace teskar::fsp {

namespace fuse_request {
struct OpenHandle;
}

// What the handlers need of their file system; the session's user data
// points to it. It must outlive the FUSE session.
struct FuseBinding {
  FileSystem* file_system = nullptr;
  fuse_session* session = nullptr;  // for telling the kernel what changed
  StatDefaults stat_defaults;
  std::uint32_t block_size = 0;       // statfs
  std::uint32_t max_name_length = 0;  // statfs
  // The kernel's writeback cache is on: it gathers writes into large
  // requests at offsets it computed itself (also for O_APPEND handles), and
  // reads pages in for partial writes, also through write-only handles.
  bool writeback = false;
  // The file system keeps owners, permissions, special kinds and extended
  // attributes (VolumeParams::posix_metadata): new entries belong to the
  // caller, and the kernel applies POSIX ACLs.
  bool posix = false;

  // Serialises every request that looks at or changes names, inodes or the
  // count of a file's handles, so that a removal and a last release of the
  // same file never interleave.
  std::mutex names_mutex;
  InodeTable inodes;  // guarded by names_mutex

  // Every handle handed to FUSE and not yet released. A release can be lost
  // when the loop ends (its worker is cancelled after reading it), so the
  // host closes what is left here once the dispatcher has stopped.
  std::mutex handles_mutex;
  std::unordered_set<fuse_request::OpenHandle*> open_handles;  // guarded by handles_mutex
};

fuse_lowlevel_ops make_fuse_operations();

// Releases every handle FUSE never released, as a release would (a file
// removed while open is deleted). Call once the dispatcher has stopped,
// before the file system's state goes.
void close_open_handles(FuseBinding& binding);

}  // namespace teskar::fsp
