#pragma once
// Which disks the running system stands on and which carry active swap, so
// that raw members are never placed there. The readers take the text of the
// kernel's tables (/proc/self/mountinfo, /proc/swaps) and a BlockTopology,
// so that tests hand them fixtures.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/device_number.h"
#include "platform/base/mount_info.h"
#include "platform/disks/block_topology.h"
#include "platform/files/file.h"

namespace teskar::platform {

// The block device a node path names; nothing when it names none.
// `block_device_of_node` is the real one.
using NodeResolver = std::function<std::optional<DeviceNumber>(const std::filesystem::path&)>;

// The file systems the running system needs, the topmost mount at each of
// "/", "/boot", "/boot/efi" and "/usr" that is mounted (automount points
// not counted), "/" first.
std::vector<MountEntry> system_mounts(std::string_view mountinfo);

// One active swap area of /proc/swaps.
struct SwapArea {
  std::string path;  // unescaped
  bool partition = false;  // a block device; otherwise a file

  bool operator==(const SwapArea&) const = default;
};

// The swap areas listed after the title line; nothing when a line lacks its
// path or type.
std::optional<std::vector<SwapArea>> swap_areas_in(std::string_view swaps);

// The disks under a mounted file system: its device when sysfs knows it,
// else the block device its source names (file systems such as btrfs report
// a device number of their own). Errors: ENODEV when neither is a block
// device; those of BlockTopology::disks_under.
Status disks_of_mount(const MountEntry& mount, const BlockTopology& topology, const NodeResolver& resolve,
                      std::vector<DeviceNumber>& disks);

// The disks under a swap area: a partition's own, or for a file those under
// the file system that holds it (the mount with the longest point containing
// the path). Errors: ENODEV when the area resolves to no block device; those
// of `disks_of_mount`.
Status disks_of_swap(const SwapArea& area, std::string_view mountinfo, const BlockTopology& topology,
                     const NodeResolver& resolve, std::vector<DeviceNumber>& disks);

}  // namespace teskar::platform
