#pragma once
// Where a mount serves, from the drive argument it was given ("V:", "v:" or
// an absolute folder): its folder and its mount-control event. One place,
// so that the mount, its control service and its messages always name the
// same folder and event.

#include <filesystem>
#include <optional>
#include <string>

#include "tools/common/mount_event.h"

namespace teskar::mount {

// Whether `drive` names a folder to mount on instead: an absolute path.
bool is_folder_argument(const std::string& drive);

// The folder the pool is mounted on: the drive letter's folder in the drive
// table (the letter in upper case), or the folder given.
std::filesystem::path mount_folder(const std::string& drive);

// The mount-control event of the mount on `drive`: the letter's, named by
// the letter itself (on Windows its folder is "V:\", which names no letter
// of its own); or the folder's, named after what the folder shows once
// mounted, so it is asked for only once the file system serves. Nothing
// when the folder cannot be reached.
std::optional<tools::MountEvent> mount_event_of(const std::string& drive);

}  // namespace teskar::mount
