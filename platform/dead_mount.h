#pragma once
// Mounts of this file system whose server is gone (its process was killed):
// the folder stays a mount point, and every use of it fails with "Transport
// endpoint is not connected", until the mount is detached.

#include <string>

namespace teskar::platform {

// Whether the mount on top of `folder` (resolved, as the mount table names
// it) in `mountinfo` (the text of /proc/self/mountinfo) is a teskar mount
// that nobody serves any more.
bool is_dead_teskar_mount(const std::string& mountinfo, const std::string& folder);

// Detaches the mount on top of `folder`; as a user who may not unmount, with
// fusermount3. Best effort: look again to learn whether it went.
void detach_mount(const std::string& folder);

}  // namespace teskar::platform
