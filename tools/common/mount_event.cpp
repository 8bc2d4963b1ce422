/*
 * Builds the names of mount-control events and asks whether one is present. A drive letter maps
 * straight to a name; a folder maps to a name made from the device and file numbers of what it
 * shows now. A folder inside the drive root is mapped back to its letter's name.
 * mount_event_exists passes the name and scope to the session layer.
 */
#include "tools/common/mount_event.h"

#include <system_error>

#include "platform/base/path_text.h"
#include "platform/files/file_identity.h"
#include "platform/session/drive_table.h"

namespace teskar::tools {

MountEvent drive_mount_event(char letter) { return {"Teskar.Mount." + std::string(1, letter)}; }

std::optional<MountEvent> folder_mount_event(const std::filesystem::path& folder) {
  const std::optional<platform::FileIdentity> identity = platform::file_identity(folder);
  if (!identity) return std::nullopt;
  // Folder events use User scope, while drive events keep the struct's default DriveTable scope.
  return MountEvent{"Teskar.Mount." + std::to_string(identity->device) + ":" + std::to_string(identity->file),
                    platform::EventScope::User};
}

std::optional<MountEvent> drive_folder_mount_event(const std::filesystem::path& folder) {
  std::filesystem::path normal = folder.lexically_normal();
  // A trailing separator leaves an empty filename, so the path is cut back one step: "/drives/P/"
  // becomes "/drives/P", and the name read is "P".
  if (!normal.has_filename()) normal = normal.parent_path();  // "/drives/P/"
  const std::string name = platform::utf8_of(normal.filename());
  // Only upper case is taken, so "/drives/p" gives nothing.
  if (name.size() != 1 || name[0] < 'A' || name[0] > 'Z') return std::nullopt;
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::weakly_canonical(normal.parent_path(), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path root = std::filesystem::weakly_canonical(platform::drive_root(), ec);
  // Both sides go through weakly_canonical, so another spelling of the drive root still matches. A
  // parent that fails to resolve, or that is any other folder, gives nothing.
  if (ec || given != root) return std::nullopt;
  return drive_mount_event(name[0]);
}

bool mount_event_exists(const MountEvent& event) { return platform::session_event_exists(event.name, event.scope); }

}  // namespace teskar::tools
