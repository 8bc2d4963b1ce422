#pragma once
// Little-endian encoding of fixed-width integers and opaque byte fields. Every
// on-disk structure is written and read through these helpers, lowest byte
// first, whatever the host.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace teskar {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<std::uint8_t>;
using ConstByteSpan = std::span<const std::uint8_t>;

// A 16-byte opaque identifier (pool ID, member identity), compared byte for byte.
using Identity = std::array<std::uint8_t, 16>;

// Writing outside the buffer is a bug in the format code, never a property of
// the input: stop at once rather than corrupt memory.
inline void require_room(ByteSpan out, std::size_t offset, std::size_t length) {
  if (offset > out.size() || length > out.size() - offset) [[unlikely]] {
    std::abort();
  }
}

template <typename T>
inline void store_le(ByteSpan out, std::size_t offset, T value) {
  static_assert(std::is_unsigned_v<T>);
  require_room(out, offset, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <typename T>
inline T load_le(ConstByteSpan in, std::size_t offset) {
  static_assert(std::is_unsigned_v<T>);
  assert(offset + sizeof(T) <= in.size());
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<T>(in[offset + i]) << (8 * i));
  }
  return value;
}

inline void store_u8(ByteSpan out, std::size_t offset, std::uint8_t v) { store_le(out, offset, v); }
inline void store_u16(ByteSpan out, std::size_t offset, std::uint16_t v) { store_le(out, offset, v); }
inline void store_u32(ByteSpan out, std::size_t offset, std::uint32_t v) { store_le(out, offset, v); }
inline void store_u64(ByteSpan out, std::size_t offset, std::uint64_t v) { store_le(out, offset, v); }

inline std::uint8_t load_u8(ConstByteSpan in, std::size_t offset) { return load_le<std::uint8_t>(in, offset); }
inline std::uint16_t load_u16(ConstByteSpan in, std::size_t offset) { return load_le<std::uint16_t>(in, offset); }
inline std::uint32_t load_u32(ConstByteSpan in, std::size_t offset) { return load_le<std::uint32_t>(in, offset); }
inline std::uint64_t load_u64(ConstByteSpan in, std::size_t offset) { return load_le<std::uint64_t>(in, offset); }

// Whether every byte of `bytes` is zero (an empty span is).
inline bool is_all_zero(ConstByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Copies raw bytes (identifiers, magics, names) into `out` at `offset`.
inline void store_bytes(ByteSpan out, std::size_t offset, ConstByteSpan bytes) {
  require_room(out, offset, bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

inline void store_ascii(ByteSpan out, std::size_t offset, std::string_view text) {
  store_bytes(out, offset, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline Identity load_identity(ConstByteSpan in, std::size_t offset) {
  assert(offset + 16 <= in.size());
  Identity id{};
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), id.size(), id.begin());
  return id;
}

inline bool ascii_equals(ConstByteSpan in, std::size_t offset, std::string_view text) {
  if (offset + text.size() > in.size()) return false;
  return std::equal(text.begin(), text.end(), in.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

}  // namespace teskar
