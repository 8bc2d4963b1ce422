#include "platform/mount/dead_mount.h"

#include <system_error>

namespace teskar::platform {

// A WinFsp drive goes with the process that served it: no dead mount is
// ever left behind to detach.
bool detach_dead_teskar_mount(const std::filesystem::path&) { return false; }

// A drive root that exists is a mounted volume; whether it can take the
// mount is for setting the mount point to say.
bool is_mount_point(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(folder, ec);
}

}  // namespace teskar::platform
