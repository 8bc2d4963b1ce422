#pragma once
// One file or directory of the in-memory file table, and the copy of its
// metadata that queries hand out.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/core/block.h"

namespace teskar {

// A run of file bytes on one member. `physical_offset` is a byte offset from
// the start of the member image; the extent owns the whole blocks
// [physical_offset, physical_offset + round_up_to_block(length)).
struct Extent {
  std::uint64_t logical_offset = 0;
  std::uint64_t physical_offset = 0;
  std::uint32_t length = 0;
  std::uint8_t member = 0;

  bool operator==(const Extent&) const = default;
};

// Written to disk in checkpoints and journal records; do not renumber.
enum class EntryKind : std::uint8_t { File = 0, Directory = 1 };

inline constexpr std::uint8_t kPlacementAnyMember = 255;  // every file from v3 on
inline constexpr std::uint64_t kRootFileId = 1;
inline constexpr std::uint64_t kFirstFileId = 2;
inline constexpr std::uint32_t kDirectoryAttribute = 16;
inline constexpr std::uint32_t kReadOnlyAttribute = 0x01;

// The metadata of an entry without its extents.
struct FileInfo {
  std::string path;
  std::uint64_t size = 0;
  std::uint8_t placement = kPlacementAnyMember;
  std::uint64_t file_id = 0;
  EntryKind kind = EntryKind::File;
  std::uint32_t attributes = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t change_time = 0;

  bool operator==(const FileInfo&) const = default;
};

inline bool is_directory(const FileInfo& info) { return info.kind == EntryKind::Directory; }
inline bool is_read_only(const FileInfo& info) { return (info.attributes & kReadOnlyAttribute) != 0; }

// Invariants (kept by the namespace operations and by applying journal
// records): a directory has size 0 and no extents; v4-v6 extents of one file
// do not overlap, start at block multiples in the file and before its size,
// and no two extents anywhere share a data block.
struct FileEntry : FileInfo {
  std::vector<Extent> write_log;              // v1 to v3: every write, in commit order
  std::map<std::uint64_t, Extent> extents;    // v4 to v6: keyed by logical_offset

  const FileInfo& info() const { return *this; }
  bool operator==(const FileEntry&) const = default;
};

// The bytes of the whole blocks that `entry`'s v4-v6 extents own.
inline std::uint64_t extent_block_bytes(const FileEntry& entry, std::uint64_t block_size) {
  std::uint64_t total = 0;
  for (const auto& [offset, extent] : entry.extents) total += round_up_to_block(extent.length, block_size);
  return total;
}

}  // namespace teskar
