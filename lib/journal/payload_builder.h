#pragma once
// The writing counterpart of PayloadCursor: appends little-endian fields and
// path fields to a growing payload.

#include <cstdint>
#include <string_view>
#include <utility>

#include "lib/core/coding.h"
#include "lib/files/path.h"

namespace teskar {

class PayloadBuilder {
 public:
  void put_u8(std::uint8_t value) { put(value); }
  void put_u16(std::uint16_t value) { put(value); }
  void put_u32(std::uint32_t value) { put(value); }
  void put_u64(std::uint64_t value) { put(value); }

  // Appends a path field. Throws Error(InvalidName, "file path too long")
  // beyond 1024 bytes, appending nothing.
  void put_path(std::string_view path) { append_path_field(bytes_, path); }

  // Appends `bytes` as they are (their length is a field of its own).
  void put_bytes(ConstByteSpan bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void put_text(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

  std::size_t size() const { return bytes_.size(); }
  Bytes take() && { return std::move(bytes_); }

 private:
  template <typename T>
  void put(T value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    store_le(ByteSpan(bytes_), at, value);
  }

  Bytes bytes_;
};

}  // namespace teskar
