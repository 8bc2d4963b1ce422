/*
 * Decides whether a fresh fuse.teskar mount is really answering on its folder. look_through_mount
 * runs its checks in order and stops at the first failure: the folder and its parent must lie on
 * different devices, the mount table must show a fuse.teskar mount of that same device there, and
 * the folder must list an entry. wait_until_mount_answers repeats that look with a pause between
 * tries.
 */
#include "platform/mount/mount_ready.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/base/device_number.h"
#include "platform/base/mount_info.h"
#include "platform/files/text_record.h"
#include "platform/mount/dead_mount.h"

namespace teskar::platform {
namespace {

// 500 looks with 20 ms pauses give about ten seconds of sleeping, plus the time spent in the
// looks.
constexpr int kLooks = 500;
constexpr std::chrono::milliseconds kPause{20};

int stat_error(const std::filesystem::path& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Opens the folder and reads its first entry ("." at least).
int read_first_entry(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno;
  // errno is cleared first because readdir returns null both at the end and on error; a listing
  // with no entry is reported as ENOENT.
  errno = 0;
  const dirent* entry = ::readdir(dir);
  const int error = entry == nullptr ? (errno != 0 ? errno : ENOENT) : 0;
  ::closedir(dir);
  return error;
}

}  // namespace

int look_through_mount(const std::filesystem::path& folder) {
  const std::string name = mount_table_name(folder);
  const std::filesystem::path path(name);
  struct stat parent {}, own {};
  if (const int error = stat_error(path.parent_path(), parent); error != 0) return error;
  if (const int error = stat_error(path, own); error != 0) return error;
  // The same device as the parent means the folder underneath is still what answers.
  if (own.st_dev == parent.st_dev) return ENXIO;
  const std::string table = read_own_mount_table().value_or("");
  const DeviceNumber device{major(own.st_dev), minor(own.st_dev)};
  // Both checks use the name as the mount table gives it; the table's device is compared as text
  // with the major and minor numbers that stat saw.
  if (type_of_mount_point(table, name) != "fuse.teskar" || device_of_mount_point(table, name) != device.text()) {
    return ENXIO;
  }
  return read_first_entry(path);
}

int wait_until_mount_answers(const std::filesystem::path& folder, const std::function<bool()>& give_up) {
  int error = 0;
  for (int look = 0; look < kLooks; ++look) {
    if (give_up()) return ECANCELED;
    error = look_through_mount(folder);
    if (error == 0) return 0;
    // If no look succeeds, the error of the last look is returned.
    std::this_thread::sleep_for(kPause);
  }
  return error;
}

}  // namespace teskar::platform
