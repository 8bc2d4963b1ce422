#pragma once
// One file or directory of the in-memory file table, and the copy of its
// metadata that queries hand out.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/core/block.h"
#include "lib/core/coding.h"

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
// Kinds past Directory exist only on pools with POSIX metadata.
enum class EntryKind : std::uint8_t {
  File = 0,
  Directory = 1,
  SymbolicLink = 2,
  Fifo = 3,
  Socket = 4,
  CharacterDevice = 5,
  BlockDevice = 6,
};
inline constexpr std::uint8_t kLastEntryKind = 6;

inline constexpr std::uint8_t kPlacementAnyMember = 255;  // every file from v3 on
inline constexpr std::uint64_t kRootFileId = 1;
inline constexpr std::uint64_t kFirstFileId = 2;
inline constexpr std::uint32_t kDirectoryAttribute = 16;
inline constexpr std::uint32_t kReadOnlyAttribute = 0x01;
inline constexpr std::uint32_t kNormalAttribute = 0x80;

// Pools with POSIX metadata: the 12 permission bits, and their owner's write
// bit, which the read-only attribute mirrors on entries other than folders.
inline constexpr std::uint16_t kPermissionBits = 07777;
inline constexpr std::uint16_t kOwnerWriteBit = 0200;
inline constexpr std::uint16_t kAnyWriteBits = 0222;
// The longest symbolic link target: PATH_MAX less its terminating zero.
inline constexpr std::size_t kMaxLinkTarget = 4095;
// Extended attributes: the longest name and value the kernel passes.
inline constexpr std::size_t kMaxXattrName = 255;
inline constexpr std::size_t kMaxXattrValue = 65536;

// What a pool with POSIX metadata keeps of an entry beyond the Windows view
// (all zero and empty elsewhere).
struct PosixMetadata {
  std::uint16_t permissions = 0;  // kPermissionBits only
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;  // character and block devices
  std::string link_target;   // symbolic links: never empty

  bool operator==(const PosixMetadata&) const = default;
};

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
  PosixMetadata posix;

  bool operator==(const FileInfo&) const = default;
};

inline bool is_directory(const FileInfo& info) { return info.kind == EntryKind::Directory; }
inline bool is_read_only(const FileInfo& info) { return (info.attributes & kReadOnlyAttribute) != 0; }
// Whether the entry holds data in extents: a file (symbolic links keep their
// target, special files nothing).
inline bool has_data(const FileInfo& info) { return info.kind == EntryKind::File; }

// Invariants (kept by the namespace operations and by applying journal
// records): a directory has size 0 and no extents; v4-v6 extents of one file
// do not overlap, start at block multiples in the file and before its size,
// and no two extents anywhere share a data block.
struct FileEntry : FileInfo {
  std::vector<Extent> write_log;              // v1 to v3: every write, in commit order
  std::map<std::uint64_t, Extent> extents;    // v4 to v7: keyed by logical_offset
  // POSIX metadata: extended attributes by full name ("user.x").
  std::map<std::string, Bytes, std::less<>> xattrs;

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
