#include "platform/session/drive_table.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/base/mount_info.h"
#include "platform/files/text_record.h"
#include "platform/mount/dead_mount.h"
#include "platform/session/private_folder_linux.h"

namespace teskar::platform {
namespace {

std::filesystem::path configured_root() {
  const char* root = std::getenv("TESKAR_DRIVE_ROOT");
  if (root != nullptr && *root != '\0') return root;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::filesystem::path(runtime) / "teskar";
  return "/tmp/teskar-" + std::to_string(::getuid());
}

// `path` with every symbolic link resolved, as the mount table names it.
std::string resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) canonical = std::filesystem::absolute(path, ec).lexically_normal();
  return canonical.string();
}

}  // namespace

std::filesystem::path drive_root() {
  const std::filesystem::path root = configured_root();
  // Mounts are made on folders inside the root, so a root that somebody else
  // owns or may write to (say a /tmp/teskar-<uid> created first by another
  // user, with a letter linked to /etc) could send a mount anywhere.
  make_private_folder(root);
  require_private_folder(root, "drive root");
  return root;
}

std::filesystem::path drive_folder(char letter) { return drive_root() / std::string(1, letter); }

std::uint32_t logical_drives() {
  const std::filesystem::path root = drive_root();
  std::uint32_t drives = 0;
  for (int k = 0; k < 26; ++k) {
    std::error_code ec;
    if (std::filesystem::is_directory(root / std::string(1, static_cast<char>('A' + k)), ec)) drives |= 1u << k;
  }
  return drives;
}

DriveType drive_type(char letter) {
  const std::optional<std::string> table = read_own_mount_table();
  if (!table) return DriveType::Unknown;
  const std::string folder = resolved(drive_folder(letter));
  for (const std::string& point : mount_points_in(*table)) {
    // A teskar mount whose process was killed holds nothing: the next mount
    // of the letter detaches it.
    if (point == folder) return is_dead_teskar_mount(*table, folder) ? DriveType::NoRootDir : DriveType::Mounted;
  }
  return DriveType::NoRootDir;
}

}  // namespace teskar::platform
