#include "tools/common/mount_event.h"

#include "platform/file_identity.h"

namespace teskar::tools {

MountEvent drive_mount_event(char letter) { return {"Teskar.Mount." + std::string(1, letter)}; }

std::optional<MountEvent> folder_mount_event(const std::filesystem::path& folder) {
  const std::optional<platform::FileIdentity> identity = platform::file_identity(folder);
  if (!identity) return std::nullopt;
  return MountEvent{"Teskar.Mount." + std::to_string(identity->device) + ":" + std::to_string(identity->file),
                    platform::EventScope::User};
}

bool mount_event_exists(const MountEvent& event) { return platform::session_event_exists(event.name, event.scope); }

}  // namespace teskar::tools
