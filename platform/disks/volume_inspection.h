#pragma once
// What Windows says about a volume, its disk and the system's own volumes,
// as the raw-member checks ask it: each question is the storage or registry
// call it names, answered from an open volume or disk. Only the Windows build
// has these services (Linux answers the same questions from sysfs and its
// own partition-table reader).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/disks/block_device.h"
#include "platform/disks/gpt.h"
#include "platform/files/file.h"

namespace teskar::platform {

// IOCTL_DISK_GET_PARTITION_INFO_EX of a volume.
struct PartitionInformation {
  bool gpt = false;  // partition style GPT; the GUIDs below only then
  GuidBytes type{};
  GuidBytes id{};
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
Status partition_information(const BlockDevice& volume, PartitionInformation& information);

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with room for one extent. A volume on
// several disks does not fit: `several_disks` is then set and the status ok.
struct VolumeExtents {
  bool several_disks = false;
  std::uint32_t count = 0;  // extents the answer reports
  std::uint32_t disk = 0;   // the first extent's physical disk number
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
Status volume_extents(const BlockDevice& volume, VolumeExtents& extents);

// IOCTL_DISK_GET_DRIVE_LAYOUT_EX of a whole disk into a 64 KiB buffer. The
// caller judges the answer by `returned`: `gpt` and `disk_guid` mean
// something only when the fixed part came back, `partitions` holds the
// entries that came back whole (at most `count`).
struct DriveLayout {
  std::size_t returned = 0;  // bytes the system wrote
  bool gpt = false;
  GuidBytes disk_guid{};
  std::uint32_t count = 0;  // entries the layout says it holds
  std::vector<PartitionInformation> partitions;
};
Status drive_layout(const BlockDevice& disk, DriveLayout& layout);

// The size of the layout's fixed part and of each entry after it.
inline constexpr std::size_t drive_layout_header_size = 48;
inline constexpr std::size_t drive_layout_entry_size = 144;

// The path of "\\.\PhysicalDrive" N.
std::string physical_drive_path(std::uint32_t disk);

// GetWindowsDirectoryW. A directory of MAX_PATH characters or more fails
// with ERROR_BUFFER_OVERFLOW.
Status windows_directory(std::string& path);

// GetVolumePathNameW: the mount point (such as "C:\") of the volume that
// holds `path`.
Status volume_path_name(const std::string& path, std::string& mount_point);

// GetVolumeNameForVolumeMountPointW: the volume GUID path, with its
// trailing backslash, of the volume mounted at `mount_point`.
Status volume_name_for_mount_point(const std::string& mount_point, std::string& volume_name);

// RegGetValueW of the multi-string `value` of `key` under
// HKEY_LOCAL_MACHINE. A value that does not exist is an empty list; a value
// of another type fails.
Status machine_multi_string(const std::string& key, const std::string& value, std::vector<std::string>& strings);

}  // namespace teskar::platform
