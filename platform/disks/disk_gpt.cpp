/*
 * Opens a disk's node read-only and unbuffered and checks its logical sector size. It then runs
 * read_gpt through a reader that bounces each request through a fresh page-aligned buffer.
 */
#include "platform/disks/disk_gpt.h"

#include <algorithm>

#include "platform/disks/block_device.h"

namespace teskar::platform {

DiskGpt read_disk_gpt(const std::filesystem::path& node, DeviceNumber disk) {
  BlockDevice device;
  if (const Status s = BlockDevice::open_read_only(node, disk, device); !s.ok()) return {s.error, {}};
  std::uint32_t logical = 0;
  std::uint32_t physical = 0;
  std::uint64_t length = 0;
  // Failures after the open are carried in the table's error, with open_error left 0.
  if (const Status s = device.sector_sizes(logical, physical); !s.ok()) return {0, {s.error, {}}};
  if (const Status s = device.length(length); !s.ok()) return {0, {s.error, {}}};
  // A logical size that is not a power of two between 512 and 65536 gives the same default result
  // that read_gpt returns for an absent table.
  if (logical < 512 || logical > 65536 || (logical & (logical - 1)) != 0) return {};
  // Unbuffered reads need an aligned buffer; the table reader asks for whole
  // sectors at sector offsets.
  const DiskReader reader = [&device](std::uint64_t offset, std::span<std::uint8_t> buffer) {
    AlignedBuffer aligned;
    if (const Status s = AlignedBuffer::allocate(buffer.size(), aligned); !s.ok()) return Transfer{0, s.error};
    const Transfer t = device.read_at(offset, aligned.bytes());
    std::copy_n(aligned.bytes().begin(), t.done, buffer.begin());
    return t;
  };
  return {0, read_gpt(reader, logical, length)};
}

}  // namespace teskar::platform
