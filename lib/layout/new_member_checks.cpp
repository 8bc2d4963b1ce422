/*
 * Checks run before members are created; path comparison is by spelling only, made absolute and
 * lexically normal, with no symbolic link resolved.
 */
#include "lib/layout/new_member_checks.h"

namespace teskar {

bool is_new_path(const std::filesystem::path& path) {
  // symlink_status rather than status, so a dangling link counts as taken and not as new.
  return !path.empty() && std::filesystem::symlink_status(path).type() == std::filesystem::file_type::not_found;
}

bool member_size_fits(std::uint64_t size, const PoolGeometry& g) {
  return size >= g.min_member_size && size < (1ULL << 63) && size % g.block_size == 0;
}

bool DistinctPaths::insert(const std::filesystem::path& path) {
  return seen_.insert(std::filesystem::absolute(path).lexically_normal()).second;
}

}  // namespace teskar
