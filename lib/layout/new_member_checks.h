#pragma once
// The checks every format makes before it creates anything, shared by the
// current and the legacy formats (each says in its own words what failed):
// the images must go to new paths that name different files, and each
// member's size must suit the geometry.

#include <cstdint>
#include <filesystem>
#include <set>

#include "lib/layout/geometry.h"

namespace teskar {

// Whether `path` names nothing yet, not even a dangling symbolic link. An
// empty path never counts as new.
bool is_new_path(const std::filesystem::path& path);

// Whether a member of `size` bytes suits geometry `g`: at least its
// smallest member, a whole number of blocks, below 2^63 bytes.
bool member_size_fits(std::uint64_t size, const PoolGeometry& g);

// The paths of a format's members so far, each kept absolute and lexically
// normal. Linux names are case-sensitive, so no case is folded.
class DistinctPaths {
 public:
  // Remembers `path`; false when an earlier path spells the same file.
  bool insert(const std::filesystem::path& path);

 private:
  std::set<std::filesystem::path> seen_;
};

}  // namespace teskar
