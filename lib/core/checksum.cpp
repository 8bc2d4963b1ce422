/*
 * Computes the FNV-1a hashes one byte at a time and a portable CRC-64/XZ that takes eight bytes
 * per step through eight lookup tables built at compile time. The CRC keeps its state inverted
 * while it works, so a finished CRC can be handed back as `previous` to go on over more bytes.
 */
#include "lib/core/checksum.h"

#include <array>

namespace teskar {
namespace {

constexpr std::uint64_t kCrc64XzReflectedPoly = 0xC96C5795D7870F42ULL;

using Crc64Tables = std::array<std::array<std::uint64_t, 256>, 8>;

// Table 0 is the byte-at-a-time table. Table k gives the CRC of a byte followed by k zero bytes,
// so eight input bytes can be folded with eight lookups.
constexpr Crc64Tables make_crc64_tables() {
  Crc64Tables t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kCrc64XzReflectedPoly : 0);
    t[0][i] = crc;
  }
  for (std::size_t i = 0; i < 256; ++i) {
    // Each table carries the previous table's entry through one more zero byte.
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Crc64Tables kCrc64Tables = make_crc64_tables();
static_assert(kCrc64Tables[0][1] == 0xB32E4CBE03A75F6FULL);

}  // namespace

std::uint32_t fnv1a32_update(std::uint32_t h, ConstByteSpan bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619U;
  return h;
}

std::uint32_t fnv1a32(ConstByteSpan bytes) { return fnv1a32_update(kFnv1a32Basis, bytes); }

std::uint64_t fnv1a64(ConstByteSpan bytes) { return fnv1a64_update(kFnv1a64Basis, bytes); }

std::uint64_t fnv1a64_update(std::uint64_t state, ConstByteSpan bytes) {
  for (std::uint8_t b : bytes) state = (state ^ b) * 0x100000001B3ULL;
  return state;
}

std::uint64_t crc64_xz_sliced(ConstByteSpan bytes) { return crc64_xz_sliced_update(0, bytes); }

std::uint64_t crc64_xz_sliced_update(std::uint64_t previous, ConstByteSpan bytes) {
  const auto& t = kCrc64Tables;
  // Inverting on entry undoes the final inversion of an earlier result. A start of 0 becomes the
  // all-ones initial value.
  std::uint64_t crc = ~previous;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    crc ^= load_u64(bytes, i);
    // The first of the eight bytes sits lowest and still has seven bytes after it, so it uses
    // t[7]. The last byte uses t[0].
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^
          t[4][(crc >> 24) & 0xFF] ^ t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^
          t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
  }
  // The 0 to 7 bytes left over go through table 0 one at a time.
  for (; i < bytes.size(); ++i) crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace teskar
