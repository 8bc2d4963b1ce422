/*
 * Maps a drive argument to its mount folder and its mount-control event. A leading slash chooses a
 * folder; otherwise the first character, in upper case, chooses a drive letter.
 */
#include "tools/mount/mount_target.h"

#include "platform/base/path_text.h"
#include "platform/session/drive_table.h"

namespace teskar::mount {
namespace {

char upper_letter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_folder_argument(const std::string& drive) { return !drive.empty() && drive[0] == '/'; }

std::filesystem::path mount_folder(const std::string& drive) {
  return is_folder_argument(drive) ? platform::path_from_utf8(drive) : platform::drive_folder(upper_letter(drive[0]));
}

std::optional<tools::MountEvent> mount_event_of(const std::string& drive) {
  if (is_folder_argument(drive)) return tools::folder_mount_event(drive);
  return tools::drive_mount_event(upper_letter(drive[0]));
}

}  // namespace teskar::mount
