/*
 * Judges whether a file is a current member image by checking each of its two 4096-byte header
 * copies. The checks cover magic and version, layout revision, member count and index, checksum,
 * member size against the file length, and the manifest. read_discovered_header reads both copies,
 * runs is_current_member_header on each, and decodes the copy it picks. version_of and
 * decode_manifest serve both the checks and that decoding. Any failure gives a header whose valid
 * flag is clear.
 */
#include "tools/ctl/header_reader.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "lib/layout/format.h"
#include "platform/files/file.h"

namespace teskar::ctl {
namespace hf = header_format;
namespace {

// These values are written to disk and must not change. Versions 6 and 7
// lay out every field read here the same way.
struct Magic {
  std::string_view text;
  std::uint32_t version;
};
// A magic must come with its own version field: "TESKAR06" carrying version 7 matches neither
// entry.
constexpr Magic kMagics[] = {{"TESKAR06", 6}, {"TESKAR07", 7}};
constexpr std::uint64_t kCopySize = 4096;
constexpr std::uint64_t kSizeMultiple = 4096;

bool checksum_matches(ConstByteSpan copy) {
  // Callers pass only copies already checked to be kCopySize bytes, so the copy fills scratch
  // exactly.
  std::array<std::uint8_t, kCopySize> scratch{};
  std::copy(copy.begin(), copy.end(), scratch.begin());
  // The stored checksum was computed with its own field zero, so the field is zeroed in a scratch
  // copy before hashing the rest.
  store_u32(scratch, hf::kChecksum, 0);
  return header_fnv1a32(scratch) == load_u32(copy, hf::kChecksum);
}

// The version whose magic and version field the copy carries, or 0.
std::uint32_t version_of(ConstByteSpan copy) {
  for (const Magic& m : kMagics) {
    if (ascii_equals(copy, hf::kMagic, m.text) && load_u32(copy, hf::kVersion) == m.version) return m.version;
  }
  return 0;
}

bool fixed_fields_valid(ConstByteSpan copy) {
  if (version_of(copy) == 0) return false;
  if (load_u8(copy, hf::kLayoutRevision) != hf::kCurrentV6LayoutRevision) return false;
  const std::uint8_t count = load_u8(copy, hf::kMemberCount);
  if (count < hf::kMinMemberCount || count > hf::kMaxMemberCount) return false;
  // With the index below the count, manifest[index] in is_current_member_header always names a
  // decoded entry.
  return load_u8(copy, hf::kMemberIndex) < count;
}

DiscoveredManifest decode_manifest(ConstByteSpan copy) {
  DiscoveredManifest manifest;
  const std::uint8_t count = load_u8(copy, hf::kMemberCount);
  for (std::size_t i = 0; i < count; ++i) {
    // Entry i starts at kManifest + i * kManifestEntrySize, with its identity at the entry's start
    // and its 64-bit size 16 bytes in.
    const std::size_t at = hf::kManifest + i * hf::kManifestEntrySize;
    manifest.push_back({load_identity(copy, at), load_u64(copy, at + 16)});
  }
  return manifest;
}

bool manifest_valid(const DiscoveredManifest& manifest) {
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const DiscoveredManifestEntry& entry = manifest[i];
    if (entry.size % kSizeMultiple != 0 || entry.size < kMinV6MemberSize) return false;
    const auto earlier = manifest.begin() + static_cast<std::ptrdiff_t>(i);
    const auto same_id = [&](const DiscoveredManifestEntry& e) { return e.member_id == entry.member_id; };
    // Each entry is compared only with those before it, so a repeated ID is caught at its second
    // occurrence.
    if (std::any_of(manifest.begin(), earlier, same_id)) return false;
  }
  return true;
}

// Identities and index are decoded even from an invalid copy. The manifest and version are decoded
// only for a valid one, so an invalid header keeps an empty manifest and the default version 6.
DiscoveredHeader decode_copy(ConstByteSpan copy, bool valid) {
  DiscoveredHeader header;
  header.pool_id = load_identity(copy, hf::kPoolId);
  header.member_id = load_identity(copy, hf::kMemberIdentity);
  header.member_index = load_u8(copy, hf::kMemberIndex);
  if (valid) header.manifest = decode_manifest(copy);
  if (valid) header.version = version_of(copy);
  header.valid = valid;
  return header;
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;  // unreachable files are simply not members
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::uint32_t header_fnv1a32(ConstByteSpan bytes) {
  // These are the well-known FNV-1a 32-bit offset basis and prime. Each byte is XORed in and then
  // multiplied, wrapping modulo 2^32, so empty input returns the basis unchanged.
  std::uint32_t h = 0x811C9DC5U;
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619U;
  return h;
}

bool is_current_member_header(ConstByteSpan copy, std::uint64_t file_length) {
  // The size is checked first because checksum_matches copies into a fixed 4096-byte buffer.
  if (copy.size() != kCopySize || !fixed_fields_valid(copy) || !checksum_matches(copy)) return false;
  // The length rule comes before the manifest is decoded, so a length of 384 MiB + 1 fails here.
  if (file_length % kSizeMultiple != 0 || load_u64(copy, hf::kMemberSize) != file_length) return false;
  const DiscoveredManifest manifest = decode_manifest(copy);
  if (!manifest_valid(manifest)) return false;
  const DiscoveredManifestEntry& own = manifest[load_u8(copy, hf::kMemberIndex)];
  return own.member_id == load_identity(copy, hf::kMemberIdentity) && own.size == file_length;
}

DiscoveredHeader read_discovered_header(const std::filesystem::path& path) {
  // Only regular files: opening a pipe or a device could wait for ever.
  platform::File file;
  if (!names_regular_file(path) || !platform::File::open(path, platform::OpenMode::UnlockedReadOnly, file).ok()) {
    return {};
  }
  std::uint64_t length = 0;
  // Refusing files below kMinV6MemberSize before reading also ensures that both copies, 8192 bytes
  // in all, lie inside the file.
  if (!file.size(length).ok() || length < kMinV6MemberSize) return {};
  std::array<std::uint8_t, 2 * kCopySize> copies{};
  const ByteSpan copy0 = ByteSpan(copies).first(kCopySize);
  const ByteSpan copy1 = ByteSpan(copies).last(kCopySize);
  const platform::Transfer read0 = file.read_at(0, copy0);
  const platform::Transfer read1 = file.read_at(kCopySize, copy1);
  // A short read of either copy rejects the file, even when the other copy would be valid.
  if (read0.done != kCopySize || read1.done != kCopySize) return {};
  const bool valid0 = is_current_member_header(copy0, length);
  const bool valid1 = is_current_member_header(copy1, length);
  // Two copies that are each valid but differ in any byte make the file not a member.
  if (valid0 && valid1 && !std::equal(copy0.begin(), copy0.end(), copy1.begin())) return {};
  // When copy 0 is invalid, copy 1 decides; if it is invalid too, decode_copy marks the result not
  // valid.
  return valid0 ? decode_copy(copy0, true) : decode_copy(copy1, valid1);
}

}  // namespace teskar::ctl
