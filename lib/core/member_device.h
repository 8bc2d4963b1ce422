#pragma once
// The block device under one pool member: an image file or a raw partition.

#include <cstdint>
#include <string>

namespace teskar {

// Not internally synchronised: the owning pool serialises all access, but
// for reads of a device that says it reads concurrently.
class MemberDevice {
 public:
  virtual ~MemberDevice() = default;

  // The member's length in bytes.
  virtual std::uint64_t size() = 0;

  // Reads exactly `length` bytes at `offset` into `buffer`; returns `length`.
  // Throws Error(IoFailure) when fewer bytes can be read.
  virtual std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;

  // Writes exactly `length` bytes at `offset`; returns `length`.
  // Throws Error(PoolReadOnly) on a read-only device, Error(IoFailure) otherwise.
  virtual std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) = 0;

  // Makes every completed write durable on the medium. Throws Error(IoFailure).
  virtual void flush() = 0;

  // Whether read() may run on another thread while the device is used under
  // the pool's mutex: positioned reads that share no state. Such a read may
  // meet a concurrent write; its caller must check what it read.
  virtual bool reads_concurrently() const { return false; }

  // What the user knows the device by (an image's path), for messages; empty
  // when it has no such name.
  virtual std::string name() const { return {}; }
};

}  // namespace teskar
