#pragma once
// The three checksums of the on-disk formats. Structures that carry their own
// checksum compute it with the checksum field zeroed (see each format).

#include <cstdint>

#include "lib/core/coding.h"

namespace teskar {

// FNV-1a, 32 bits: member headers and journal records.
std::uint32_t fnv1a32(ConstByteSpan bytes);

inline constexpr std::uint32_t kFnv1a32Basis = 0x811C9DC5U;

// Continues an FNV-1a 32 hash `h` over more bytes, so that a checksum can be
// taken over pieces without copying them together:
// fnv1a32(a + b) == fnv1a32_update(fnv1a32(a), b).
std::uint32_t fnv1a32_update(std::uint32_t h, ConstByteSpan bytes);

// FNV-1a, 64 bits: checkpoints and undo sidecars.
std::uint64_t fnv1a64(ConstByteSpan bytes);

// FNV-1a, 64 bits, over bytes that arrive in pieces: start from
// kFnv1a64Basis and feed every piece in order; the result equals fnv1a64 of
// all the pieces joined.
inline constexpr std::uint64_t kFnv1a64Basis = 0xCBF29CE484222325ULL;
std::uint64_t fnv1a64_update(std::uint64_t state, ConstByteSpan bytes);

// CRC-64/XZ (ECMA-182 polynomial, reflected, initial and final value all
// ones): one per 4096-byte data block. Uses carry-less-multiply folding.
std::uint64_t crc64_xz(ConstByteSpan bytes);

// The same CRC computed with portable slicing-by-8 tables; the reference the
// fast path is tested against.
std::uint64_t crc64_xz_sliced(ConstByteSpan bytes);

// Continues a CRC-64/XZ over more bytes, so that a checksum can be taken over
// pieces without copying them together:
// crc64_xz(a + b) == crc64_xz_update(crc64_xz(a), b), and crc64_xz(b) ==
// crc64_xz_update(0, b).
std::uint64_t crc64_xz_update(std::uint64_t crc, ConstByteSpan bytes);
std::uint64_t crc64_xz_sliced_update(std::uint64_t crc, ConstByteSpan bytes);

}  // namespace teskar
