#pragma once
// Byte layout of an undo sidecar: the file beside a member image that holds
// the journal record a repair is about to zero (with group records, version
// 7: the first block of the record, which the repair replaces by an end
// marker). These values are written to
// disk and must not change; the library refuses to open a member while a
// file of the sidecar's name exists beside it.
//
// All integers little-endian. Every byte not named here is zero.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace teskar::check::sidecar_format {

inline constexpr std::size_t kSize = 8192;  // the whole file

inline constexpr std::size_t kMagic = 0;          // 7 ASCII bytes "TKRUNDO"
inline constexpr std::size_t kVersionDigit = 7;   // ASCII '2' to '7': the pool's format version
inline constexpr std::size_t kFormat = 8;         // u32, kFormatOne
inline constexpr std::size_t kPoolId = 12;        // 16 bytes, from the member header
inline constexpr std::size_t kMemberId = 28;      // 16 bytes, from the member header
inline constexpr std::size_t kMemberIndex = 44;   // u8
inline constexpr std::size_t kEpoch = 45;         // u8, the selected checkpoint's epoch (0 before v4)
inline constexpr std::size_t kReserved = 46;      // 2 bytes, zero
inline constexpr std::size_t kGeneration = 48;    // u64, the selected checkpoint's generation: never 0 from
                                                  // v4 on, 0 in v2 and v3 (no checkpoints)
inline constexpr std::size_t kSequence = 56;      // u64, the saved record's sequence
inline constexpr std::size_t kTargetOffset = 64;  // u64, member offset of the saved record
inline constexpr std::size_t kChecksum = 72;      // u64 fnv1a64 of all kSize bytes with this field zero
inline constexpr std::size_t kSavedRecord = 80;   // 4096 bytes, the journal block as it was (v7: the
                                                  // record's first block)
inline constexpr std::size_t kPadding = 4176;     // zero to the end of the file

inline constexpr std::size_t kReservedSize = 2;
inline constexpr std::size_t kRecordSize = 4096;
inline constexpr std::string_view kMagicText = "TKRUNDO";
inline constexpr std::uint32_t kFormatOne = 1;

// File names: the suffixes are added to the whole file name.
inline constexpr std::string_view kSidecarSuffix = ".teskar-check-undo";
inline constexpr std::string_view kStagingSuffix = ".tmp";  // after the sidecar name

static_assert(kMagic + kMagicText.size() == kVersionDigit);
static_assert(kSavedRecord + kRecordSize == kPadding);
static_assert(kPadding < kSize);

}  // namespace teskar::check::sidecar_format
