/*
 * A byte vector standing in for a member device: reads are bounds-checked and never grow it,
 * writes grow it with zero bytes, and flushes only count.
 */
#pragma once
// An in-memory member device for tests: a byte vector, optionally read-only,
// with an optional limit on the number of writes that succeed.

#include <cstring>
#include <optional>

#include "lib/core/coding.h"
#include "lib/core/error.h"
#include "lib/core/member_device.h"

namespace teskar {

class MemoryDevice final : public MemberDevice {
 public:
  explicit MemoryDevice(std::uint64_t size) : bytes_(size, 0) {}

  std::uint64_t size() override { return bytes_.size(); }

  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    // Checked in two steps so that offset + length cannot wrap: with 10 bytes, offset 8 and length
    // 3 fail because 3 > 10 - 8.
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      throw Error(ErrorCode::IoFailure, "member image read failed");
    }
    if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
    return length;
  }

  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override {
    if (read_only) throw Error(ErrorCode::PoolReadOnly, "member image is read-only");
    // Read-only is checked first, so a refused write uses none of the budget; with writes_left = 2
    // the first two writes succeed, zero-length ones included, and the third throws.
    if (writes_left && (*writes_left)-- == 0) throw Error(ErrorCode::IoFailure, "member image write failed");
    if (length == 0) return 0;
    if (offset + length > bytes_.size()) bytes_.resize(offset + length, 0);
    std::memcpy(bytes_.data() + offset, buffer, length);
    return length;
  }

  void flush() override { ++flushes; }

  Bytes& bytes() { return bytes_; }

  bool read_only = false;
  std::optional<std::uint64_t> writes_left;  // unset: no limit
  std::uint64_t flushes = 0;

 private:
  Bytes bytes_;
};

}  // namespace teskar
