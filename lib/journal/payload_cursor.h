#pragma once
// A read position over one journal payload or checkpoint payload. Every
// field of those payloads is decoded through a cursor, so a payload that
// ends early or carries bytes after its last field is refused the same way
// wherever it is read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/core/coding.h"

namespace teskar {

class PayloadCursor {
 public:
  // Reads `payload`, which must outlive the cursor, as a payload of a pool of
  // format `version` (which picks the path validator).
  PayloadCursor(ConstByteSpan payload, std::uint32_t version) : payload_(payload), version_(version) {}

  // Each takes the next little-endian value and advances past it.
  // Throws Error(Corrupted, "truncated journal payload") when fewer bytes are
  // left than the value needs; the position does not move then.
  std::uint8_t take_u8();
  std::uint16_t take_u16();
  std::uint32_t take_u32();
  std::uint64_t take_u64();

  // The next `count` bytes, valid as long as the payload is. Throws as take_u8.
  ConstByteSpan take_bytes(std::size_t count);

  // A path field: a 16-bit byte count, then that many bytes, validated with
  // validate_v6_path in version 6 and validate_file_name before.
  // Throws as take_u8 when the field runs past the end, and the validator's
  // Error(InvalidName, ...) for a path that is not valid for the version.
  std::string take_path();

  // Throws Error(Corrupted, "invalid journal payload length") when bytes are
  // left after the position. Decoders call it right after their last field.
  void finish() const;

  std::size_t remaining() const { return payload_.size() - position_; }
  std::uint32_t version() const { return version_; }

 private:
  ConstByteSpan payload_;
  std::size_t position_ = 0;
  std::uint32_t version_;
};

}  // namespace teskar
