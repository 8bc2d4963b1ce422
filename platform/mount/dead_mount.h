#pragma once
// Mounts of this file system whose server is gone (its process was killed):
// the folder stays a mount point, and every use of it fails with "Transport
// endpoint is not connected", until the mount is detached.

#include <filesystem>
#include <string>

namespace teskar::platform {

// Whether the mount on top of `folder` (resolved, as the mount table names
// it) in `mountinfo` (the text of /proc/self/mountinfo) is a teskar mount
// that nobody serves any more.
bool is_dead_teskar_mount(const std::string& mountinfo, const std::string& folder);

// Detaches the mount on top of `folder`; as a user who may not unmount, with
// fusermount3. Best effort: look again to learn whether it went.
void detach_mount(const std::string& folder);

// `folder` as the mount table names it: its parent resolved (links, "." and
// "..") and its own name kept, since the folder itself may be a dead mount,
// which cannot be looked at.
std::string mount_table_name(const std::filesystem::path& folder);

// Detaches a dead teskar mount on top of `folder` (any folder, a drive
// letter's or not), after the same check as is_dead_teskar_mount, so that
// the folder can be looked at and mounted on again. Anything else on the
// folder is left alone. Returns whether a dead mount was found.
bool detach_dead_teskar_mount(const std::filesystem::path& folder);

// Whether some file system is mounted on `folder` (dead or alive).
bool is_mount_point(const std::filesystem::path& folder);

}  // namespace teskar::platform
