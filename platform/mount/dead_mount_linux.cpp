#include "platform/mount/dead_mount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "platform/base/mount_info.h"
#include "platform/files/text_record.h"

extern char** environ;

namespace teskar::platform {
namespace {

constexpr const char* kMountType = "fuse.teskar";

// Runs `args` (the program first, found on PATH) with no input or output and
// waits for it.
void run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_dead_teskar_mount(const std::string& mountinfo, const std::string& folder) {
  if (type_of_mount_point(mountinfo, folder) != kMountType) return false;
  // Asks the file system itself: the status of the folder may come from the
  // kernel's cache.
  struct statvfs st;
  return ::statvfs(folder.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

void detach_mount(const std::string& folder) {
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return;
  run_quietly({"fusermount3", "-u", "-z", folder});
}

std::string mount_table_name(const std::filesystem::path& folder) {
  std::filesystem::path path = folder;
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();  // "/mnt/pool/"
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::weakly_canonical(path.parent_path(), ec);
  return ec ? path.string() : (parent / path.filename()).string();
}

bool detach_dead_teskar_mount(const std::filesystem::path& folder) {
  const std::string name = mount_table_name(folder);
  bool found = false;
  // A folder may hold more than one dead mount, one on top of the other.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!is_dead_teskar_mount(read_own_mount_table().value_or(""), name)) return found;
    found = true;
    detach_mount(name);
  }
  return found;
}

bool is_mount_point(const std::filesystem::path& folder) {
  return device_of_mount_point(read_own_mount_table().value_or(""), mount_table_name(folder)).has_value();
}

}  // namespace teskar::platform
