#pragma once
// Creating pools of the earlier format versions 1 to 3.
//
// These pools keep all metadata in one journal area that every open replays
// from its first record; there are no checkpoints. Formatting checks
// everything before it creates anything, prepares each member's journal with
// an end marker, and writes the member headers last, so an interrupted
// format never leaves a member with a valid header and an unprepared
// journal. A format that fails removes the images it created.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "lib/core/member_device.h"
#include "lib/layout/format_pool.h"

namespace teskar {

// Versions 1 and 2: exactly two members of `size` bytes; `first` becomes
// member 0, `second` member 1.
// Throws Error(Unsupported) with "unsupported member image size" (below the
// version's minimum, 2^63 or more, not a multiple of the block size) or
// "format requires two new, distinct image paths" (the same path twice, or
// a path that exists) before creating anything; then the device failures.
void format_v1_images(const std::filesystem::path& first, const std::filesystem::path& second, std::uint64_t size);
void format_v2_images(const std::filesystem::path& first, const std::filesystem::path& second, std::uint64_t size);

// Version 3: member i is specs[i].
// Throws Error(Unsupported) with "unsupported v3 image geometry" (not 2 to 16
// members, a size below 256 MiB, 2^63 or more or not a multiple of 4096, or
// a capacity sum beyond 64 bits), "v3 format requires new image paths" or
// "v3 image paths must be distinct" before creating anything; then the
// device failures.
void format_v3_images(const std::vector<MemberSpec>& specs);
void format_v3_images(const std::vector<std::filesystem::path>& paths, std::uint64_t size);

// A member device that a legacy format has validated and is about to make a
// member of a new pool, with the size its header will record.
struct NewLegacyMember {
  std::unique_ptr<MemberDevice> device;
  std::uint64_t size = 0;
};

// Makes `members` (in index order) a new, empty pool of `version` (1 to 3):
// draws the pool ID and distinct member identities, writes the journal's end
// marker (v2: every member's write, then every member's flush; v3: write and
// flush per member; v1: nothing, a new device reads as zeros) and then every
// member's header. Shared by the image formatters and by formatters of other
// member kinds, which pass their own devices.
// REQUIRES: the member count and sizes already validated for the version,
// every device exactly `size` bytes long, and v1 devices all zero in their
// journal area (new images are).
// Throws the devices' failures; what was written before stays.
void write_new_legacy_pool(std::uint32_t version, std::vector<NewLegacyMember> members);

}  // namespace teskar
