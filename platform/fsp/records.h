#pragma once
// The records a file system and the platform exchange: file information
// (FSP_FSCTL_FILE_INFO), volume information (FSP_FSCTL_VOLUME_INFO) and the
// volume parameters given at creation (FSP_FSCTL_VOLUME_PARAMS), with the
// fields this system uses. Times are FILETIMEs (100-ns intervals since
// 1601-01-01 UTC); attributes are Windows file attribute bits.

#include <array>
#include <cstdint>
#include <string>

namespace teskar::fsp {

inline constexpr std::uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;  // "no change"

// The reparse tags of entries that are neither files nor folders, as Windows
// names the kinds Linux programs make (its WSL tags).
inline constexpr std::uint32_t kReparseTagSymbolicLink = 0xA000001D;
inline constexpr std::uint32_t kReparseTagSocket = 0x80000023;
inline constexpr std::uint32_t kReparseTagFifo = 0x80000024;
inline constexpr std::uint32_t kReparseTagCharacterDevice = 0x80000025;
inline constexpr std::uint32_t kReparseTagBlockDevice = 0x80000026;

// What a file system that keeps Linux metadata says of an entry (WinFsp has
// no such record; `known` is false elsewhere). The entry's type is its
// reparse tag (none: a file or a folder, as its attributes say).
struct PosixAttributes {
  bool known = false;
  std::uint32_t permissions = 0;  // the 12 low mode bits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;       // character and block devices
  std::uint64_t link_length = 0;  // symbolic links: the target's length, their size on Linux

  bool operator==(const PosixAttributes&) const = default;
};

struct FileInfo {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint64_t allocation_size = 0;
  std::uint64_t file_size = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t change_time = 0;
  std::uint64_t index_number = 0;
  std::uint32_t hard_links = 0;
  std::uint32_t ea_size = 0;
  PosixAttributes posix;  // Linux only: not part of WinFsp's record

  bool operator==(const FileInfo&) const = default;
};

inline constexpr std::size_t kVolumeLabelCapacity = 32;  // UTF-16 units

struct VolumeInfo {
  std::uint64_t total_size = 0;
  std::uint64_t free_size = 0;
  std::uint16_t volume_label_length = 0;  // in bytes
  std::array<char16_t, kVolumeLabelCapacity> volume_label{};
};

// The size of WinFsp's volume-parameter structure, which its Version field
// carries; create() refuses parameters with another version.
inline constexpr std::uint16_t kVolumeParamsVersion = 504;

struct VolumeParams {
  std::uint16_t version = 0;
  std::uint16_t sector_size = 0;
  std::uint16_t sectors_per_allocation_unit = 0;
  std::uint16_t max_component_length = 0;
  std::uint64_t volume_creation_time = 0;
  std::uint32_t volume_serial_number = 0;
  std::uint32_t transact_timeout = 0;
  std::uint32_t irp_timeout = 0;
  std::uint32_t irp_capacity = 0;
  std::uint32_t file_info_timeout = 0;
  bool case_sensitive_search = false;
  bool case_preserved_names = false;
  bool unicode_on_disk = false;
  bool persistent_acls = false;
  bool reparse_points = false;
  bool named_streams = false;
  bool hard_links = false;
  bool extended_attributes = false;
  bool read_only_volume = false;
  bool um_file_context_is_user_context2 = false;  // file contexts are the callbacks' own pointers
  // Linux only: entries keep owners, permissions, special kinds and extended
  // attributes, through the interface's POSIX slots.
  bool posix_metadata = false;
  std::u16string prefix;                          // empty for a disk file system
  std::u16string file_system_name;
};

}  // namespace teskar::fsp
