#pragma once
// A member device over one whole GPT partition of a block device.
//
// This is the one place the library writes to block devices, so its
// construction proves, by independent inspections, that the partition is
// exactly one GPT basic-data partition on the expected disk, that the disk
// carries neither the running system, nor active swap, nor an EFI system
// partition, and that nobody else uses the partition; only then does it
// offer access. The partition is held for exclusive use until destruction.
// Access is unbuffered, in whole 4096-byte sectors through one page-aligned
// 1 MiB buffer, to the partition minus a 16 MiB guard at its end.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "lib/core/member_device.h"
#include "lib/raw/raw_member_specification.h"
#include "platform/base/device_number.h"
#include "platform/disks/block_device.h"

namespace teskar {

// Where Linux's records of disks, mounts and swap are read; tests replace
// some of them. Windows answers the same questions itself.
struct RawSystemRecords {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path swaps = "/proc/swaps";
};

inline constexpr std::uint64_t raw_tail_guard = 16 << 20;
inline constexpr std::uint64_t raw_sector = 4096;
inline constexpr std::uint64_t raw_buffer_size = 1 << 20;

class RawVolume final : public MemberDevice {
 public:
  // Runs every check in order; the first failure throws and releases what
  // was taken. Throws Error(Unsupported) for a partition that must not or
  // cannot be a member, Error(IoFailure) when the system cannot answer.
  explicit RawVolume(const RawMemberSpecification& member, const RawSystemRecords& records = {});

  // The partition's length minus the tail guard.
  std::uint64_t size() override { return state_.member_length; }
  std::uint64_t member_length() const { return state_.member_length; }

  // Any offset and length inside the member. Throws Error(Unsupported, "raw
  // read exceeds member length"), Error(IoFailure) on a failed or short read.
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;

  // Offsets and lengths in whole 4096-byte sectors inside the member.
  // Throws Error(Unsupported) with "raw write exceeds member length" or "raw
  // writes require 4096-byte aligned offsets and lengths", Error(IoFailure)
  // on a failed or short write.
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override;

  // Makes completed writes durable, the device's cache included.
  void flush() override;

  // The path the member was named by: its /dev/disk/by-partuuid/ path on
  // Linux, its volume GUID path on Windows.
  std::string name() const override { return state_.volume_path; }

  // The disk that holds the partition: its device number on Linux, its
  // physical disk number (as the minor number) on Windows.
  platform::DeviceNumber disk_number() const { return state_.disk; }
  const std::string& disk_guid() const { return state_.disk_guid; }
  const std::string& partition_guid() const { return state_.partition_guid; }
  std::uint64_t partition_offset() const { return state_.partition_offset; }
  std::uint64_t partition_length() const { return state_.partition_length; }
  std::uint32_t logical_sector_size() const { return state_.logical_sector_size; }
  std::uint32_t physical_sector_size() const { return state_.physical_sector_size; }

  // What the checks prove and take: the open, locked partition, its buffer
  // and the facts found on the way. A volume is made of one, whole.
  struct State {
    platform::BlockDevice device;
    platform::AlignedBuffer buffer;
    std::string volume_path;
    std::string disk_guid;
    std::string partition_guid;
    platform::DeviceNumber disk;
    std::uint64_t member_length = 0;
    std::uint64_t partition_offset = 0;
    std::uint64_t partition_length = 0;
    std::uint32_t logical_sector_size = 0;
    std::uint32_t physical_sector_size = 0;
  };

 private:
  // Every check of the running platform, in order (raw_volume_checks_*.cpp).
  static State check(const RawMemberSpecification& member, const RawSystemRecords& records);
  explicit RawVolume(State state) : state_(std::move(state)) {}

  std::mutex lock_;  // serialises reads, writes and flushes: they share the buffer
  State state_;
};

}  // namespace teskar
