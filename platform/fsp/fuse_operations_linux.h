#pragma once
// The FUSE request handlers that serve a file system's callback table, each
// calling the callbacks that WinFsp would call for the same request.

#define FUSE_USE_VERSION 314
#include <fuse.h>

#include "platform/fsp/file_system.h"
#include "platform/fsp/fuse_translation_linux.h"

namespace teskar::fsp {

// What the handlers need of their file system; FUSE's private data points
// to it. It must outlive the FUSE session.
struct FuseBinding {
  FileSystem* file_system = nullptr;
  StatDefaults stat_defaults;
  std::uint32_t block_size = 0;       // statfs
  std::uint32_t max_name_length = 0;  // statfs
};

fuse_operations make_fuse_operations();

}  // namespace teskar::fsp
