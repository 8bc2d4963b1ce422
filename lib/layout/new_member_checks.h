#pragma once
// The checks every format makes before it creates anything, shared by the
// current and the legacy formats (each says in its own words what failed):
// the images must go to new paths that name different files, and each
// member's size must suit the geometry.

#include <cstdint>
#include <filesystem>
#include <span>

#include "lib/layout/geometry.h"

namespace teskar {

// Whether `path` names nothing yet, not even a dangling symbolic link. An
// empty path never counts as new.
bool is_new_path(const std::filesystem::path& path);

// Whether no path of `paths` spells the same file as another: compared
// absolute and lexically normal. Linux names are case-sensitive, so no case
// is folded.
bool distinct_paths(std::span<const std::filesystem::path> paths);

// Whether a member of `size` bytes suits geometry `g`: at least its
// smallest member, a whole number of blocks, below 2^63 bytes.
bool member_size_fits(std::uint64_t size, const PoolGeometry& g);

// Whether the members' data capacities add up without overflow.
bool capacity_fits(std::span<const std::uint64_t> capacities);

}  // namespace teskar
