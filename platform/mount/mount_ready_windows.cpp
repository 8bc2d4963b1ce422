#include "platform/mount/mount_ready.h"

namespace teskar::platform {

// A WinFsp drive is answered by the dispatcher as soon as it runs, and the
// mount point is set before the dispatcher starts: there is nothing older
// underneath to meet, and no dead mount to wait out.
int look_through_mount(const std::filesystem::path&) { return 0; }

int wait_until_mount_answers(const std::filesystem::path&, const std::function<bool()>&) { return 0; }

}  // namespace teskar::platform
