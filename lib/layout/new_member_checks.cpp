#include "lib/layout/new_member_checks.h"

#include <limits>
#include <set>

namespace teskar {
namespace {

std::filesystem::path normalized(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

}  // namespace

bool is_new_path(const std::filesystem::path& path) {
  return !path.empty() && std::filesystem::symlink_status(path).type() == std::filesystem::file_type::not_found;
}

bool distinct_paths(std::span<const std::filesystem::path> paths) {
  std::set<std::filesystem::path> seen;
  for (const std::filesystem::path& path : paths) {
    if (!seen.insert(normalized(path)).second) return false;
  }
  return true;
}

bool member_size_fits(std::uint64_t size, const PoolGeometry& g) {
  return size >= g.min_member_size && size < (1ULL << 63) && size % g.block_size == 0;
}

bool capacity_fits(std::span<const std::uint64_t> capacities) {
  std::uint64_t total = 0;
  for (std::uint64_t capacity : capacities) {
    if (capacity > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += capacity;
  }
  return true;
}

}  // namespace teskar
