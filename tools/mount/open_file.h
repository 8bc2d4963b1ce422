#pragma once
// One open handle of the mounted file system: the file context WinFsp hands
// back to every callback on that handle.

#include <cstdint>
#include <string>

namespace teskar::mount {

struct OpenFile {
  // The library path as opened. In pools other than v6 this is how the
  // handle finds its file, so Rename rewrites it; v6 handles use file_id.
  std::string path;
  std::uint64_t file_id = 0;  // v6: the entry's file ID (1 for the root); 0 in other pools
  bool is_root = false;
  bool deleted = false;  // the entry was deleted through this handle's Cleanup
};

}  // namespace teskar::mount
