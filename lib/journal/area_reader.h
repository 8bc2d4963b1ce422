#pragma once
// Serves byte ranges of one journal area from a window read ahead from the
// member, so that a scan costs one device read per MiB rather than one per
// record.

#include <algorithm>
#include <cstdint>

#include "lib/core/coding.h"
#include "lib/core/pool_member.h"

namespace teskar {

class AreaReader {
 public:
  static constexpr std::uint64_t kReadAhead = 1024 * 1024;

  // `member` must outlive the reader.
  AreaReader(PoolMember& member, std::uint64_t area_end) : member_(member), area_end_(area_end) {}

  // The bytes [offset, offset + length), which must lie inside the area.
  // Valid until the next call. Throws the device's read failures.
  ConstByteSpan bytes(std::uint64_t offset, std::uint64_t length) {
    const bool inside = offset >= window_start_ && offset - window_start_ + length <= window_.size();
    if (!inside) refill(offset, length);
    return ConstByteSpan(window_).subspan(offset - window_start_, length);
  }

 private:
  void refill(std::uint64_t offset, std::uint64_t length) {
    window_.resize(std::max(length, std::min(kReadAhead, area_end_ - offset)));
    window_start_ = offset;
    member_.read(offset, window_);
  }

  PoolMember& member_;
  std::uint64_t area_end_;
  std::uint64_t window_start_ = 0;
  Bytes window_;
};

}  // namespace teskar
