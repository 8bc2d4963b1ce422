#pragma once
// Block devices as raw pool members use them: a partition opened read-write
// past the page cache and held for exclusive use, and a whole disk opened
// read-only to read its partition table. The interface names no
// operating-system type; failures come back as the system's error number.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "platform/base/device_number.h"
#include "platform/files/file.h"

namespace teskar::platform {

// The device number of the block-device node `path` (links followed);
// nothing when `path` does not name a block device.
std::optional<DeviceNumber> block_device_of_node(const std::filesystem::path& path);

class BlockDevice {
 public:
  BlockDevice() = default;
  BlockDevice(BlockDevice&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)), lock_descriptor_(std::exchange(other.lock_descriptor_, -1)) {}
  BlockDevice& operator=(BlockDevice&& other) noexcept {
    if (this != &other) {
      close();
      descriptor_ = std::exchange(other.descriptor_, -1);
      lock_descriptor_ = std::exchange(other.lock_descriptor_, -1);
    }
    return *this;
  }
  BlockDevice(const BlockDevice&) = delete;
  BlockDevice& operator=(const BlockDevice&) = delete;
  ~BlockDevice() { close(); }

  // Opens the node `path` read-write without the page cache. Errors: those of
  // the open; ENOTBLK when the node is not a block device; ENXIO when it is
  // not the device `expected`.
  static Status open_unbuffered(const std::filesystem::path& path, DeviceNumber expected, BlockDevice& device);

  // Opens the node `path` read-only without the page cache (what the medium
  // holds, not what an earlier read through another node left cached),
  // sharing it with everybody. Errors as for `open_unbuffered`.
  static Status open_read_only(const std::filesystem::path& path, DeviceNumber expected, BlockDevice& device);

  // Claims the device for this process alone until it is closed: a second
  // open with O_EXCL, which the kernel refuses (EBUSY) while the device is
  // mounted, part of md or device-mapper, or claimed by anybody else, and an
  // flock on it, which other cooperating programs see (EWOULDBLOCK).
  // REQUIRES: an open device, opened from `path`.
  Status lock_exclusive(const std::filesystem::path& path);

  // Unbuffered transfers need `buffer`, `offset` and the length aligned to
  // the logical sector size. A read that meets the end stops early, error 0.
  Transfer read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  Transfer write_at(std::uint64_t offset, std::span<const std::uint8_t> buffer);

  // Makes completed writes durable on the medium (the device's write cache
  // included).
  Status flush();

  Status length(std::uint64_t& bytes) const;
  Status sector_sizes(std::uint32_t& logical, std::uint32_t& physical) const;

  bool is_open() const { return descriptor_ >= 0; }
  void close();

  // The system's own number for the open device (a descriptor, or a Windows
  // handle in the platform's int slot), for the platform's device queries.
  int native() const { return descriptor_; }

#ifdef _WIN32
  // Opens the volume `path` with no access rights: enough to ask where it
  // lies (platform/disks/volume_inspection.h), never to read or write it.
  static Status open_for_inspection(const std::filesystem::path& path, BlockDevice& device);
#endif

 private:
  int descriptor_ = -1;
  int lock_descriptor_ = -1;  // the exclusive claim, when taken
};

// A page-aligned buffer for unbuffered transfers, freed with the object.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(AlignedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { release(); }

  // Allocates `size` bytes aligned to 4096. Error: ENOMEM.
  static Status allocate(std::size_t size, AlignedBuffer& buffer);

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void release();  // frees the memory, if any

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace teskar::platform
