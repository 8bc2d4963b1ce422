#pragma once
// The command line mount(8) gives a file-system helper:
//
//   mount.teskar SOURCE FOLDER [-sfnvrw] [-N NAMESPACE] [-o OPTIONS] [-t TYPE]
//
// SOURCE is one member image of the pool; the helper finds the others.
// OPTIONS are those of the mount command or the fstab line: those that only
// mount(8) itself or the kernel's generic mount flags care about are dropped,
// the rest go on to teskar-mount, which refuses what it does not know.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace teskar::mount_helper {

struct HelperRequest {
  std::filesystem::path source;            // absolute
  std::filesystem::path folder;            // absolute
  std::vector<std::string> mount_options;  // for teskar-mount, in the order given
  bool fake = false;                       // -f: do everything but the mount
  bool verbose = false;                    // -v
  bool remount = false;                    // -o remount: refused, a pool cannot change its mount in place
};

// The request of `args` (without the program name); nothing when they are
// not a helper command line. A source or folder given relative is made
// absolute, without a trailing separator. Without an "fsname=" option,
// "fsname=" and the source are added (unless the source holds a comma), so
// that the mount table names the file that was mounted.
std::optional<HelperRequest> parse_helper_arguments(const std::vector<std::string>& args);

// Whether teskar-mount does not need to see `option`: mount(8)'s own
// options (defaults, auto, nofail, user, _netdev, x-*, comment=, ...), the
// default "rw", and generic flags a FUSE mount cannot change or that ask for
// what it does anyway (suid, dev, exec, atime and sync variants). nosuid,
// nodev and noexec go on to teskar-mount, which passes them to the kernel;
// "remount" is taken out into HelperRequest::remount.
bool is_dropped_option(const std::string& option);

}  // namespace teskar::mount_helper
