#pragma once
// The partition table of a whole disk, read through a shared read-only open
// of its node (no lock: reading the table disturbs nobody).

#include <filesystem>

#include "platform/base/device_number.h"
#include "platform/disks/gpt.h"

namespace teskar::platform {

struct DiskGpt {
  int open_error = 0;  // the node could not be opened, or is not the disk `disk`
  GptRead table;       // valid when open_error is 0
};

DiskGpt read_disk_gpt(const std::filesystem::path& node, DeviceNumber disk);

}  // namespace teskar::platform
