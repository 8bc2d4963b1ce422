#pragma once
// Finding the partition that a /dev/disk/by-partuuid/ path names. Where udev
// made the link, it is followed; where it did not (containers, systems
// without udev), every partition the kernel knows is examined for a GPT
// entry carrying the GUID. Either way the partition found must carry the
// GUID in its disk's table, so a stale link never leads to another
// partition.

#include <filesystem>

#include "platform/base/device_number.h"
#include "platform/disks/block_topology.h"
#include "platform/disks/gpt.h"
#include "platform/files/file.h"

namespace teskar::platform {

struct LocatedPartition {
  std::filesystem::path node;
  DeviceNumber number;
};

// Finds the partition for `link`, whose GPT unique GUID is `guid`; `dev` is
// the folder of device nodes. Errors: ENOENT when no partition carries the
// GUID, EEXIST when several do, ENOTBLK when the link is not a block device.
Status locate_partition(const std::filesystem::path& link, const GuidBytes& guid, const BlockTopology& topology,
                        const std::filesystem::path& dev, LocatedPartition& found);

}  // namespace teskar::platform
