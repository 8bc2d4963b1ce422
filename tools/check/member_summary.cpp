/*
 * Reads the two header copies at the start of a member, judges each with the checker's own rules,
 * and keeps the accepted header's fields with the opened member. header_copy_fault checks in a
 * fixed order: version, count and index, checksum, layout revision, then the content checks of
 * content_fault. Each later check therefore reads only fields an earlier one has vouched for.
 * read_member_summary judges both copies and passes the chosen one to summarise, which decodes it
 * without checking again.
 */
#include "tools/check/member_summary.h"

#include <algorithm>

#include "lib/core/checksum.h"
#include "lib/layout/format.h"
#include "lib/layout/geometry.h"
#include "tools/check/corrupt.h"

namespace teskar::check {
namespace hf = header_format;
namespace {

// The version a copy's magic and version field agree on, if it is 2 to 7.
std::optional<std::uint32_t> header_version(ConstByteSpan copy) {
  // Each version's magic is tried in turn, and the version field must name that same version. A
  // copy whose magic and field disagree yields nothing.
  for (std::uint32_t version : {2u, 3u, 4u, 5u, 6u, 7u}) {
    if (ascii_equals(copy, hf::kMagic, geometry_for_version(version).header_magic) &&
        load_u32(copy, hf::kVersion) == version) {
      return version;
    }
  }
  return std::nullopt;
}

// Version 2 headers have no manifest: two members, index 0 or 1.
bool has_manifest(std::uint32_t version) { return version >= 3; }

std::uint8_t member_count(ConstByteSpan copy, std::uint32_t version) {
  return has_manifest(version) ? load_u8(copy, hf::kMemberCount) : 2;
}

// Version 2 covers the bytes before the checksum field; later versions the
// whole copy with the field zero.
bool checksum_matches(ConstByteSpan copy, std::uint32_t version) {
  if (!has_manifest(version)) {
    // Version 2 hashes only the first kLegacyChecksummedBytes, which lie before the checksum
    // field, so no zeroing is needed.
    return fnv1a32(copy.first(hf::kLegacyChecksummedBytes)) == load_u32(copy, hf::kChecksum);
  }
  // Later versions hash a copy with the checksum field set to zero, so the stored value is not
  // part of what it checks.
  Bytes scratch(copy.begin(), copy.end());
  store_u32(scratch, hf::kChecksum, 0);
  return fnv1a32(scratch) == load_u32(copy, hf::kChecksum);
}

bool size_acceptable(std::uint64_t size, std::uint32_t version) {
  // For example, 10000 bytes fails because 10000 % 4096 is 1808. A multiple of 4096 below the
  // version's minimum member size fails too.
  return size % kBlockSize == 0 && size >= geometry_for_version(version).min_member_size;
}

PoolManifest decode_manifest(ConstByteSpan copy, std::uint8_t count) {
  PoolManifest manifest;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = hf::kManifest + i * hf::kManifestEntrySize;
    // Entry i starts at kManifest plus i entry sizes, and its member size is read 16 bytes into
    // the entry, after the identity.
    manifest.push_back({load_identity(copy, at), load_u64(copy, at + 16)});
  }
  return manifest;
}

bool manifest_acceptable(const PoolManifest& manifest, std::uint32_t version) {
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    if (!size_acceptable(manifest[i].size, version)) return false;
    const auto earlier = manifest.begin() + static_cast<std::ptrdiff_t>(i);
    const Identity& id = manifest[i].identity;
    // Each identity is compared only with the entries before it, so every pair is checked once and
    // the first repeat rejects the manifest.
    if (std::any_of(manifest.begin(), earlier, [&](const ManifestEntry& e) { return e.identity == id; })) return false;
  }
  return true;
}

// The checks after the ones that make the copy's fields trustworthy.
std::optional<std::string> content_fault(ConstByteSpan copy, std::uint32_t version, std::uint64_t file_length) {
  const std::uint64_t size = load_u64(copy, hf::kMemberSize);
  // The header's recorded size must equal the file's actual length, besides being acceptable for
  // the version.
  if (!size_acceptable(size, version) || size != file_length) return "member file length disagrees with header";
  if (!has_manifest(version)) return std::nullopt;
  const std::uint8_t index = load_u8(copy, hf::kMemberIndex);
  const PoolManifest manifest = decode_manifest(copy, load_u8(copy, hf::kMemberCount));
  if (!manifest_acceptable(manifest, version)) return "invalid or duplicate manifest entry";
  // header_copy_fault has already checked that index is below count, and the manifest holds count
  // entries, so manifest[index] is in range. The member's own identity and size must match its
  // entry.
  if (manifest[index].identity != load_identity(copy, hf::kMemberIdentity) || manifest[index].size != size) {
    return "member identity disagrees with manifest";
  }
  return std::nullopt;
}

MemberSummary summarise(CheckerMember member, ConstByteSpan copy, int valid_copies) {
  MemberSummary s(std::move(member));
  // Dereferenced without a check, so the copy must already have passed header_copy_fault.
  s.version = *header_version(copy);
  s.pool_id = load_identity(copy, hf::kPoolId);
  s.member_id = load_identity(copy, hf::kMemberIdentity);
  s.index = load_u8(copy, hf::kMemberIndex);
  s.count = member_count(copy, s.version);
  s.size = load_u64(copy, hf::kMemberSize);
  if (has_manifest(s.version)) s.manifest = decode_manifest(copy, s.count);
  // The feature bits are read only for versions with a group journal; otherwise they stay 0, as
  // same_pool compares them.
  if (geometry_for_version(s.version).group_journal) s.features = load_u64(copy, hf::kFeatures);
  s.header_copies = valid_copies;
  return s;
}

}  // namespace

std::optional<std::string> header_copy_fault(ConstByteSpan copy, std::uint64_t file_length) {
  const auto version = header_version(copy);
  if (!version) return "not a v4 or v6 member header";
  const std::uint8_t index = load_u8(copy, hf::kMemberIndex);
  const std::uint8_t count = member_count(copy, *version);
  // Index below count is what keeps the manifest lookup in content_fault within its entries.
  if (count < hf::kMinMemberCount || count > hf::kMaxMemberCount || index >= count) {
    return "invalid member count or index";
  }
  if (!checksum_matches(copy, *version)) return "header checksum mismatch";
  // Only versions with a tree layout carry a layout revision byte, and it must equal the current
  // one.
  if (geometry_for_version(*version).tree && load_u8(copy, hf::kLayoutRevision) != hf::kCurrentV6LayoutRevision) {
    return "unsupported earlier v6 layout";
  }
  return content_fault(copy, *version, file_length);
}

MemberSummary read_member_summary(CheckerMember member) {
  Bytes copies[2] = {Bytes(kHeaderCopySize), Bytes(kHeaderCopySize)};
  std::optional<std::string> faults[2];
  for (std::size_t c = 0; c < 2; ++c) {
    member.read(c * kHeaderCopySize, copies[c]);
    faults[c] = header_copy_fault(copies[c], member.size());
  }
  if (!faults[0] && !faults[1]) {
    // When both copies are valid they must be byte-identical; a difference is corruption, not a
    // choice between them.
    if (copies[0] != copies[1]) throw Corrupt("member header copies disagree");
    return summarise(std::move(member), copies[0], 2);
  }
  if (faults[0] && faults[1]) throw Corrupt("no valid v4/v6 header copies: " + *faults[0] + "; " + *faults[1]);
  // When exactly one copy is valid it is used, and header_copies records 1.
  return summarise(std::move(member), faults[0] ? copies[1] : copies[0], 1);
}

}  // namespace teskar::check
