#include "lib/raw/raw_volume.h"

#include <algorithm>
#include <cstring>

#include "lib/core/error.h"
#include "lib/raw/raw_volume_checks.h"

namespace teskar {
namespace {

using raw_checks::refuse;
using raw_checks::require_system;

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

RawVolume::RawVolume(const RawMemberSpecification& member, const RawSystemRecords& records)
    : RawVolume(check(member, records)) {}

std::uint64_t RawVolume::read(std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (offset > state_.member_length || length > state_.member_length - offset) {
    refuse("raw read exceeds member length");
  }
  std::lock_guard guard(lock_);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t k = at % raw_sector;
    const std::uint64_t n = std::min(raw_buffer_size - k, length - done);
    const std::uint64_t whole = round_up(k + n, raw_sector);
    const platform::Transfer t = state_.device.read_at(at - k, state_.buffer.bytes().first(whole));
    if (t.error != 0) throw_system_failure("raw member read failed", t.error);
    if (t.done != whole) throw Error(ErrorCode::IoFailure, "short raw member read");
    std::memcpy(out + done, state_.buffer.bytes().data() + k, n);
    done += n;
  }
  return length;
}

std::uint64_t RawVolume::write(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  if (offset > state_.member_length || length > state_.member_length - offset) {
    refuse("raw write exceeds member length");
  }
  if (offset % raw_sector != 0 || length % raw_sector != 0) {
    refuse("raw writes require 4096-byte aligned offsets and lengths");
  }
  std::lock_guard guard(lock_);
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = std::min(raw_buffer_size, length - done);
    std::memcpy(state_.buffer.bytes().data(), in + done, n);
    const platform::Transfer t = state_.device.write_at(offset + done, state_.buffer.bytes().first(n));
    if (t.error != 0) throw_system_failure("raw member write failed", t.error);
    if (t.done != n) throw Error(ErrorCode::IoFailure, "short raw member write");
    done += n;
  }
  return length;
}

void RawVolume::flush() {
  std::lock_guard guard(lock_);
  require_system(state_.device.flush(), "raw member durable flush failed");
}

}  // namespace teskar
