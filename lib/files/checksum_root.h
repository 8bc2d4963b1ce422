#pragma once
// Version 6 checksum roots: which of a group's two checksum pages is current.

#include <cstdint>
#include <map>

namespace teskar {

struct ChecksumRoot {
  std::uint8_t slot = 0;       // active page slot, 0 or 1
  std::uint64_t page_crc = 0;  // CRC-64/XZ of the whole 4096-byte active page

  bool operator==(const ChecksumRoot&) const = default;
};

// Per member: group number -> root after the last applied record.
using ChecksumRoots = std::map<std::uint64_t, ChecksumRoot>;
// Per member: group number -> active slot recorded by the last checkpoint.
using CheckpointSlots = std::map<std::uint64_t, std::uint8_t>;

}  // namespace teskar
