#pragma once
// Byte layout of the member header (one 4096-byte block, two copies at 0 and
// 4096). These offsets are written to disk and must not change; every byte
// not named here is zero.

#include <cstddef>
#include <cstdint>

namespace teskar::header_format {

inline constexpr std::size_t kMagic = 0;            // 8 ASCII bytes
inline constexpr std::size_t kVersion = 8;          // u32
inline constexpr std::size_t kPoolId = 12;          // 16 bytes
inline constexpr std::size_t kMemberIdentity = 28;  // 16 bytes
inline constexpr std::size_t kMemberIndex = 44;     // u8
inline constexpr std::size_t kMemberCount = 45;     // u8, versions 3 to 7
inline constexpr std::size_t kLayoutRevision = 46;  // u8, versions 6 and 7
inline constexpr std::size_t kMemberSize = 48;      // u64
inline constexpr std::size_t kChecksum = 56;        // u32 fnv1a32, computed with this field zero
inline constexpr std::size_t kManifest = 64;        // 24 bytes per member, versions 3 to 7
inline constexpr std::size_t kFeatures = 448;       // u64 set of feature bits, version 7

inline constexpr std::size_t kManifestEntrySize = 24;  // identity (16), size (u64)
inline constexpr std::size_t kLegacyChecksummedBytes = 56;  // versions 1 and 2 cover bytes 0 to 55
inline constexpr std::uint8_t kCurrentV6LayoutRevision = 2;
inline constexpr std::uint32_t kMinMemberCount = 2;
inline constexpr std::uint32_t kMaxMemberCount = 16;

static_assert(kManifest + kMaxMemberCount * kManifestEntrySize <= kFeatures);

// Feature bits (version 7). kPosixMetadata: entries keep Linux permissions,
// owners, symbolic links, special files and extended attributes.
inline constexpr std::uint64_t kPosixMetadata = 1;

// The feature bits this build knows; a pool with any other is refused.
inline constexpr std::uint64_t kKnownFeatures = kPosixMetadata;

}  // namespace teskar::header_format
