#pragma once
// The mount-control event of a mount: the one record, shared by
// teskar-mount and teskarctl, that a managed mount is ready, and the way to
// ask it to stop.
//
// A drive letter L has the event "Teskar.Mount.L" of the drive table. A
// mount on a folder has the event "Teskar.Mount.D:I", where D and I are the
// device and inode numbers (decimal) of what the folder shows while the
// pool is mounted there, its root: teskar-mount names it once it serves, and
// anyone who looks at the folder later finds the same name. A folder's
// identity is one place for every drive table, so its event is looked up by
// user only.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/session/named_event.h"

namespace teskar::tools {

struct MountEvent {
  std::string name;
  platform::EventScope scope = platform::EventScope::DriveTable;
};

// The event of drive `letter` (upper case).
MountEvent drive_mount_event(char letter);

// The event of the mount on `folder` (absolute), from what the folder shows
// now; nothing when the folder cannot be reached. While nothing is mounted
// there, this names an event that nobody owns.
std::optional<MountEvent> folder_mount_event(const std::filesystem::path& folder);

// The event of the drive letter whose folder `folder` is (the drive
// root's folder named by one upper-case letter), when it is one.
std::optional<MountEvent> drive_folder_mount_event(const std::filesystem::path& folder);

// Whether `event` exists: its mount is ready.
bool mount_event_exists(const MountEvent& event);

}  // namespace teskar::tools
