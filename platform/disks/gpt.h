#pragma once
// Our reader of a disk's GUID partition table: the primary header at LBA 1
// and its entry array, both checked against their CRC-32 before anything in
// them is believed. It reads through a callback, so that tests hand it bytes
// and the raw member checks hand it a whole-disk node.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/files/file.h"

namespace teskar::platform {

// A GUID as the partition table stores it: the first three fields
// little-endian, the last eight bytes as they come.
using GuidBytes = std::array<std::uint8_t, 16>;

// One used entry (its type GUID is not all zeros).
struct GptEntry {
  std::uint32_t number = 0;  // 1 for the first entry of the array, as the kernel numbers partitions
  GuidBytes type{};
  GuidBytes unique{};
  std::uint64_t offset = 0;  // bytes: first LBA times the sector size
  std::uint64_t length = 0;  // bytes: (last LBA - first LBA + 1) times the sector size
};

struct GptLayout {
  GuidBytes disk_guid{};
  std::vector<GptEntry> entries;  // used entries only, in array order
};

// Reads exactly `buffer.size()` bytes at `offset` of the disk. The reader
// only ever asks for whole sectors at sector offsets.
using DiskReader = std::function<Transfer(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// The outcome of reading a partition table: `error` is the system error of a
// failed read; otherwise `layout` is the table, or nothing when the disk holds
// no valid primary GPT (wrong signature, a CRC-32 that does not match, an
// entry or array outside the disk).
struct GptRead {
  int error = 0;
  std::optional<GptLayout> layout;
};

// REQUIRES: `sector_size` is the disk's logical sector size (512 to 65536,
// a power of two) and `disk_length` its length in bytes.
GptRead read_gpt(const DiskReader& read, std::uint32_t sector_size, std::uint64_t disk_length);

// The largest entry array accepted (bytes). Tables in use hold 16 KiB.
inline constexpr std::uint64_t max_gpt_entry_array = 4 << 20;

}  // namespace teskar::platform
