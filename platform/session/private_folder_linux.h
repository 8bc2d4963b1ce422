#pragma once
// Folders that only the calling user may change: the drive root and the
// folders of event sockets. Whatever is made in such a folder (a mount
// point, a socket that answers for the user) cannot be replaced, redirected
// or taken first by another user.

#include <filesystem>
#include <string_view>

namespace teskar::platform {

// Creates `folder` with owner-only permissions (mode 0700) when it does not
// exist, and its missing parents the same way. Best effort: a folder that
// cannot be made shows up in its users' later calls.
void make_private_folder(const std::filesystem::path& folder);

// Throws std::runtime_error, naming the folder as `what`, when `folder`
// exists and is a link, not a folder, another user's, or writable by its
// group or by others. A missing folder passes: its users find nothing there.
void require_private_folder(const std::filesystem::path& folder, std::string_view what);

}  // namespace teskar::platform
