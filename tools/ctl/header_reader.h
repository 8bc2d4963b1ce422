#pragma once
// teskarctl's own reader of current version 6 member headers. The tool does
// not link the pool library, so it judges a candidate file here by the same
// header rules, plus the manifest checks the library's open would make. A
// file that fails any of them is simply not a member: no message is given.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "lib/core/coding.h"

namespace teskar::ctl {

// Smallest version 6 member (384 MiB); smaller files are never opened.
inline constexpr std::uint64_t kMinV6MemberSize = 0x18000000;

// One entry of a member header's manifest: the member at that index.
struct DiscoveredManifestEntry {
  Identity member_id{};
  std::uint64_t size = 0;  // bytes

  bool operator==(const DiscoveredManifestEntry&) const = default;
};

using DiscoveredManifest = std::vector<DiscoveredManifestEntry>;

// What one candidate file's header says; the fields mean nothing unless
// `valid` is set.
struct DiscoveredHeader {
  Identity pool_id{};
  Identity member_id{};
  std::uint8_t member_index = 0;
  DiscoveredManifest manifest;
  std::uint32_t version = 6;  // 6 or 7, whose headers share every field read here
  bool valid = false;
};

// Reads the two header copies of the regular file `path` (opened read-only,
// without any lock, so that members in use can be read) and judges them:
// copy 0 is used when valid, and then copy 1, when also valid, must be the
// same bytes; otherwise copy 1 decides. Never throws for anything the file
// holds or for a file that cannot be read: the result is then not valid.
DiscoveredHeader read_discovered_header(const std::filesystem::path& path);

// True when the 4096-byte `copy` is a valid current v6 or v7 header of a
// member file of `file_length` bytes: magic "TESKAR06" and version 6 or
// "TESKAR07" and version 7, layout revision 2,
// checksum, count 2 to 16, index below count, member size equal to the file
// length (a multiple of 4096), every manifest entry at least 384 MiB and a
// multiple of 4096 with a member ID no earlier entry has, and the entry at
// the member's own index naming this member and the file length.
bool is_current_member_header(ConstByteSpan copy, std::uint64_t file_length);

// FNV-1a, 32 bits, as member headers use it.
std::uint32_t header_fnv1a32(ConstByteSpan bytes);

}  // namespace teskar::ctl
