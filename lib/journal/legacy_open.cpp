#include "lib/journal/legacy_open.h"

#include "lib/core/disk_image.h"
#include "lib/core/error.h"
#include "lib/journal/legacy_replay.h"
#include "lib/layout/pool_open.h"
#include "platform/files/file_identity.h"

namespace teskar {
namespace {

std::vector<std::unique_ptr<MemberDevice>> open_images(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::unique_ptr<MemberDevice>> devices;
  for (const auto& path : paths) devices.push_back(std::make_unique<DiskImage>(path, ImageMode::ReadWrite));
  return devices;
}

// Two names of one file would make one image both members; the file
// system's identity of each path tells, however the paths are spelled. Asked
// before the images are opened: each is opened exclusively, so the second
// open of one file would fail as if another process held it.
void refuse_one_file_twice(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (platform::earlier_same_file(platform::file_identities({first, second}), 1)) {
    throw Error(ErrorCode::Unsupported, "pool members must be different images");
  }
}

std::unique_ptr<Pool> open_pair(std::uint32_t version, const std::filesystem::path& first,
                                const std::filesystem::path& second) {
  refuse_one_file_twice(first, second);
  refuse_pending_repairs({first, second}, version);
  return open_legacy_pool(version, open_images({first, second}));
}

}  // namespace

std::unique_ptr<Pool> open_v1_images(const std::filesystem::path& first, const std::filesystem::path& second) {
  return open_pair(1, first, second);
}

std::unique_ptr<Pool> open_v2_images(const std::filesystem::path& first, const std::filesystem::path& second) {
  return open_pair(2, first, second);
}

std::unique_ptr<Pool> open_v3_images(const std::vector<std::filesystem::path>& paths) {
  if (paths.size() < 2 || paths.size() > 16) throw Error(ErrorCode::Unsupported, "v3 requires 2 to 16 members");
  refuse_repeated_images(paths);
  refuse_pending_repairs(paths, 3);
  return open_legacy_pool(3, open_images(paths));
}

std::unique_ptr<Pool> open_legacy_pool(std::uint32_t version, std::vector<std::unique_ptr<MemberDevice>> devices) {
  auto pool = std::make_unique<Pool>(geometry_for_version(version));
  std::vector<std::unique_ptr<PoolMember>> supplied;
  for (auto& device : devices) supplied.push_back(std::make_unique<PoolMember>(std::move(device), Hooks::Disabled));
  assemble_members(*pool, std::move(supplied));
  replay_legacy_journal(*pool);
  return pool;
}

}  // namespace teskar
