/*
 * Opens version 4 to 7 pools from member image paths. Each open_vN_images forwards to open_images,
 * which checks the member count and then refuses sidecars and repeated images by path alone. Only
 * after that does it open every image as a PoolMember. assemble_members places the members by
 * header index before the pool goes to recover_pool. Exclusive read-only access opens the images
 * in their exclusive mode, disables hooks and leaves the pool unwritable. A throw at any step
 * unwinds the unique pointers that hold what was opened so far.
 */
#include "lib/layout/pool_open.h"

#include <string>

#include "lib/core/disk_image.h"
#include "lib/core/error.h"
#include "lib/journal/recovery.h"
#include "platform/base/path_text.h"
#include "platform/files/file_identity.h"

namespace teskar {
namespace {

// Counts below 2 or above 16 are refused, and the message names the version, for example "v6
// requires 2 to 16 members".
void check_path_count(const std::vector<std::filesystem::path>& paths, std::uint32_t version) {
  if (paths.size() < 2 || paths.size() > 16) {
    throw Error(ErrorCode::Unsupported, "v" + std::to_string(version) + " requires 2 to 16 members");
  }
}

bool entry_exists(const std::filesystem::path& path) {
  // symlink_status, so a dangling link or an entry of any kind counts as present.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// The sidecar is looked for under the normalised name and beside the path as
// given: the two differ when ".." follows a linked folder, and the checker
// writes it beside the file it opened.
bool has_pending_repair(const std::filesystem::path& member_path) {
  std::filesystem::path beside = member_path;
  beside += ".teskar-check-undo";
  // For "dir/sub/../m1.img", beside is "dir/sub/../m1.img.teskar-check-undo", while
  // undo_sidecar_path gives the absolute form of "dir/m1.img.teskar-check-undo".
  return entry_exists(undo_sidecar_path(member_path)) || entry_exists(beside);
}

std::unique_ptr<Pool> open_images(const std::vector<std::filesystem::path>& paths, std::uint32_t version,
                                  PoolAccess access) {
  const bool exclusive = access == PoolAccess::ExclusiveReadOnly;
  auto pool = std::make_unique<Pool>(geometry_for_version(version));
  pool->writable = !exclusive;
  check_path_count(paths, version);
  // Both refusals look only at paths, so they run before any image is opened.
  refuse_pending_repairs(paths, version);
  refuse_repeated_images(paths);
  std::vector<std::unique_ptr<PoolMember>> supplied;
  for (const auto& path : paths) {
    auto image = std::make_unique<DiskImage>(path, exclusive ? ImageMode::ExclusiveReadOnly : ImageMode::ReadWrite);
    supplied.push_back(std::make_unique<PoolMember>(std::move(image), exclusive ? Hooks::Disabled : Hooks::Enabled));
  }
  // Members arrive in the caller's order; assemble_members places them by index.
  assemble_members(*pool, std::move(supplied));
  recover_pool(*pool);
  return pool;
}

}  // namespace

void refuse_pending_repairs(const std::vector<std::filesystem::path>& paths, std::uint32_t version) {
  for (const auto& path : paths) {
    if (has_pending_repair(path)) {
      throw Error(ErrorCode::Corrupted, version == 4
                                            ? "v4 repair is incomplete; run teskar-check offline before mounting"
                                            : "member has a pending repair sidecar");
    }
  }
}

void refuse_repeated_images(const std::vector<std::filesystem::path>& paths) {
  const auto identities = platform::file_identities(paths);
  // Starts at 1 because each path is compared only with earlier ones, so the earlier of two
  // spellings is the one named as the original.
  for (std::size_t i = 1; i < paths.size(); ++i) {
    // A path that cannot be looked at is left to the open, which says why.
    if (const auto j = platform::earlier_same_file(identities, i)) {
      throw Error(ErrorCode::Corrupted, "members do not match pool manifest: " + platform::utf8_of(paths[i]) +
                                            " is the same image as " + platform::utf8_of(paths[*j]));
    }
  }
}

std::filesystem::path undo_sidecar_path(const std::filesystem::path& member_path) {
  // Absolute and lexically normal, so "sub/../m1.img" and "m1.img" from one working directory give
  // one sidecar name.
  std::filesystem::path sidecar = std::filesystem::absolute(member_path).lexically_normal();
  sidecar += ".teskar-check-undo";
  return sidecar;
}

std::unique_ptr<Pool> open_v4_images(const std::vector<std::filesystem::path>& paths, PoolAccess access) {
  return open_images(paths, 4, access);
}

std::unique_ptr<Pool> open_v5_images(const std::vector<std::filesystem::path>& paths, PoolAccess access) {
  return open_images(paths, 5, access);
}

std::unique_ptr<Pool> open_v6_images(const std::vector<std::filesystem::path>& paths, PoolAccess access) {
  return open_images(paths, 6, access);
}

std::unique_ptr<Pool> open_v7_images(const std::vector<std::filesystem::path>& paths, PoolAccess access) {
  return open_images(paths, 7, access);
}

}  // namespace teskar
