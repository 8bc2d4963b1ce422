#pragma once
// What a pool opened without some of its members (a degraded open) has lost:
// which files have bytes on the missing members, and how many.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/files/file_entry.h"

namespace teskar {

struct Pool;

// A file with data on missing members.
struct LostFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t lost_bytes = 0;  // bytes below the size that lay on missing members
};

struct LostData {
  std::vector<LostFile> files;     // in table order
  std::uint64_t whole_files = 0;   // regular files with no byte on a missing member
  std::uint64_t whole_bytes = 0;   // their sizes added up
};

// Every regular file of a v4 to v6 pool sorted into lost (partly or wholly)
// and whole. Holes lose nothing: they hold no data. For a complete pool every
// file is whole. Takes the pool's mutex.
LostData find_lost_data(const Pool& pool);

// The first missing member that holds bytes of [offset, offset + length) of
// `entry` (v4 to v6), or nothing. Call with the pool's mutex held.
std::optional<std::uint8_t> missing_member_in_range(const Pool& pool, const FileEntry& entry, std::uint64_t offset,
                                                    std::uint64_t length);

}  // namespace teskar
