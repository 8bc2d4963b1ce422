#pragma once
// How the kernel's block devices stack, read from sysfs: which disk holds a
// partition and where, and which disks lie beneath a device-mapper or md
// device. Every reader works below a root folder given at construction, so
// that tests can hand it a folder that mimics sysfs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/device_number.h"
#include "platform/files/file.h"

namespace teskar::platform {

// Where one partition lies on its disk, as the kernel sees it.
struct PartitionPlace {
  DeviceNumber partition;
  DeviceNumber disk;
  std::uint32_t number = 0;  // 1 for the first entry of the disk's partition table
  std::uint64_t offset = 0;  // bytes from the start of the disk
  std::uint64_t length = 0;  // bytes
  std::string disk_name;     // the disk's node below /dev
};

// A block device by its kernel name (the node's name below /dev).
struct NamedDevice {
  std::string name;
  DeviceNumber number;
};

class BlockTopology {
 public:
  explicit BlockTopology(std::filesystem::path sysfs_root = "/sys") : root_(std::move(sysfs_root)) {}

  // The place of partition `device`. Errors: ENOENT for an unknown device,
  // ENXIO for a device that is not a partition, EIO for a malformed record.
  Status partition_place(DeviceNumber device, PartitionPlace& place) const;

  // Every whole disk under `device`, each once: the device itself when it is
  // a disk, its disk when it is a partition, and for md and device-mapper
  // devices the disks under each of their members, to any depth.
  // Errors: ENOENT for an unknown device, ELOOP for a stack deeper than 16,
  // EIO for a malformed record.
  Status disks_under(DeviceNumber device, std::vector<DeviceNumber>& disks) const;

  // Every partition the kernel knows, sorted by name.
  std::vector<NamedDevice> partitions() const;

  // The device whose kernel name is `name` ("sda1", "dm-0"); nothing when none.
  std::optional<DeviceNumber> device_named(std::string_view name) const;

 private:
  Status collect_disks(const std::filesystem::path& folder, int depth, std::vector<DeviceNumber>& disks) const;

  std::filesystem::path root_;
};

}  // namespace teskar::platform
