#pragma once
// teskar-mount's work: arguments in, a served pool until the shutdown event
// is set, an exit code out.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/mount/mount_options.h"
#include "tools/mount/mount_target.h"
#include "tools/mount/raw_mount.h"

namespace teskar::mount {

// How the pool is opened, chosen by the first argument.
enum class MountMode { Default, ImagesV7, ImagesV6, ImagesV5, ImagesV4, ImagesV3, Raw };

struct MountRequest {
  MountMode mode = MountMode::Default;
  std::string drive;  // as typed: a drive letter, or an absolute folder
  std::vector<std::filesystem::path> images;
  MountOptions options;  // from "-o OPTIONS" before everything else
  RawMountRequest raw;  // the members of the Raw mode
};

// The request `args` (without the program name) asks for, or nothing when
// no mode matches them: an option "--images-v3", "--images-v4",
// "--images-v5" or "--images-v6" followed by a drive and 2 to 16 images; a
// raw mode (raw_mount.h); or a drive that does not begin with two hyphens
// and 2 to 16 images. A degraded mount may name fewer images (`min_images`
// from 1): the members present.
std::optional<MountRequest> parse_mount_request(const std::vector<std::string>& args, std::size_t min_images = 2);

// Whether `drive` is a drive argument: two characters, the second a colon.
bool is_drive_argument(const std::string& drive);

// Serves the pool `args` name on its drive letter or folder until the
// mount's shutdown event is set (by teskarctl or a console signal), then
// unmounts and closes the pool. `args` may begin with "--degraded" (as the
// option "degraded": a pool that lost members is served read-only from the
// members present), then "-o" and a list of mount options (mount_options.h).
// When a pool cannot be opened because members are missing, a second line
// after the failure says that --degraded would serve the rest. A folder must exist and be empty. Exit
// codes: 0 after a normal shutdown, 1 when start-up failed ("teskar-mount: "
// and the message on `err`), 2 for a usage, option, drive or folder error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace teskar::mount
