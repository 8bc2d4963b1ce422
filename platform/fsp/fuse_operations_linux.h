#pragma once
// The FUSE request handlers that serve a file system's callback table, each
// calling the callbacks that WinFsp would call for the same request.

#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <mutex>
#include <unordered_set>

#include "platform/fsp/file_system.h"
#include "platform/fsp/fuse_translation_linux.h"

namespace teskar::fsp {

namespace fuse_request {
struct OpenHandle;
}

// What the handlers need of their file system; FUSE's private data points
// to it. It must outlive the FUSE session.
struct FuseBinding {
  FileSystem* file_system = nullptr;
  StatDefaults stat_defaults;
  std::uint32_t block_size = 0;       // statfs
  std::uint32_t max_name_length = 0;  // statfs
  // The kernel's writeback cache is on: it gathers writes into large
  // requests at offsets it computed itself (also for O_APPEND handles), and
  // reads pages in for partial writes, also through write-only handles.
  bool writeback = false;

  // Every handle handed to FUSE and not yet released. A release can be lost
  // when the loop ends (its worker is cancelled after reading it), so the
  // host closes what is left here once the dispatcher has stopped.
  std::mutex handles_mutex;
  std::unordered_set<fuse_request::OpenHandle*> open_handles;  // guarded by handles_mutex
};

fuse_operations make_fuse_operations();

// Cleans up, closes and frees every handle FUSE never released. Call once
// the dispatcher has stopped, before the file system's state goes.
void close_open_handles(FuseBinding& binding);

// Makes `binding` the one the handlers serve on this thread while FUSE calls
// them outside a request (as it does when it destroys its session); null
// ends that.
void serve_outside_requests(FuseBinding* binding);

}  // namespace teskar::fsp
