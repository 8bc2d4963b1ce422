/*
 * Turns a MemberHeader into the 4096-byte block that both copies store, writes it twice and
 * flushes, and judges and decodes a copy read back. Versions 3 and up add a member count and
 * manifest and checksum the whole block; versions 1 and 2 checksum only a short prefix. Judging
 * checks magic, version, layout revision, count and index before the checksum, and decoding relies
 * on a copy that judging accepted.
 */
#include "lib/layout/member_header.h"

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/layout/format.h"

namespace teskar {
namespace hf = header_format;
namespace {

bool has_manifest(const PoolGeometry& g) { return g.version >= 3; }

std::size_t checksummed_bytes(const PoolGeometry& g) {
  return has_manifest(g) ? kHeaderCopySize : hf::kLegacyChecksummedBytes;
}

// fnv1a32 over the covered bytes of `copy` with the checksum field zeroed
// (versions 1 and 2 cover only bytes 0 to 55, before the field).
std::uint32_t header_checksum(ConstByteSpan copy, std::size_t covered) {
  // When the field starts at or past the covered end, as with 56 covered bytes, the prefix is
  // hashed as stored. Otherwise a copy with the field zeroed is hashed, so the field never covers
  // itself.
  if (covered <= hf::kChecksum) return fnv1a32(copy.first(covered));
  Bytes scratch(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(covered));
  store_u32(scratch, hf::kChecksum, 0);
  return fnv1a32(scratch);
}

void check_manifest_shape(const MemberHeader& h) {
  if (h.count < hf::kMinMemberCount || h.count > hf::kMaxMemberCount || h.manifest.size() != h.count ||
      h.index >= h.count) {
    throw Error(ErrorCode::Unsupported, "invalid v3 member manifest");
  }
}

}  // namespace

Bytes encode_member_header(const MemberHeader& h, const PoolGeometry& g) {
  // The shape is checked before anything is built, so write_member_header writes nothing for a bad
  // manifest.
  if (has_manifest(g)) check_manifest_shape(h);
  Bytes block(kHeaderCopySize, 0);
  store_ascii(block, hf::kMagic, g.header_magic);
  store_u32(block, hf::kVersion, g.version);
  store_bytes(block, hf::kPoolId, h.pool_id);
  store_bytes(block, hf::kMemberIdentity, h.identity);
  store_u8(block, hf::kMemberIndex, h.index);
  store_u64(block, hf::kMemberSize, h.size);
  if (has_manifest(g)) {
    store_u8(block, hf::kMemberCount, h.count);
    if (g.tree) store_u8(block, hf::kLayoutRevision, hf::kCurrentV6LayoutRevision);
    for (std::size_t i = 0; i < h.manifest.size(); ++i) {
      // Entry i starts kManifestEntrySize bytes after entry i-1: identity first, then the size 16
      // bytes in.
      const std::size_t at = hf::kManifest + i * hf::kManifestEntrySize;
      store_bytes(block, at, h.manifest[i].identity);
      store_u64(block, at + 16, h.manifest[i].size);
    }
  }
  if (g.group_journal) store_u64(block, hf::kFeatures, h.features);
  // Stored last, so the checksum covers every field above; the field itself still holds zero in
  // `block`.
  store_u32(block, hf::kChecksum, header_checksum(block, checksummed_bytes(g)));
  return block;
}

void write_member_header(PoolMember& member, const MemberHeader& header, const PoolGeometry& g) {
  const Bytes block = encode_member_header(header, g);
  member.traced_write(0, block);
  member.traced_write(kHeaderCopySize, block);
  member.traced_flush();
}

bool check_header_copy(ConstByteSpan copy, const PoolGeometry& g) {
  if (copy.size() < kHeaderCopySize) return false;
  if (!ascii_equals(copy, hf::kMagic, g.header_magic)) return false;
  if (load_u32(copy, hf::kVersion) != g.version) return false;
  const std::uint8_t index = load_u8(copy, hf::kMemberIndex);
  if (has_manifest(g)) {
    // A v6 header of an earlier layout revision fails here, leaving is_earlier_v6_layout to name
    // it.
    if (g.tree && load_u8(copy, hf::kLayoutRevision) != hf::kCurrentV6LayoutRevision) return false;
    const std::uint8_t count = load_u8(copy, hf::kMemberCount);
    if (count < hf::kMinMemberCount || count > hf::kMaxMemberCount) return false;
    if (index >= count) return false;
  } else if (index > 1) {
    return false;
  }
  return header_checksum(copy, checksummed_bytes(g)) == load_u32(copy, hf::kChecksum);
}

bool is_earlier_v6_layout(ConstByteSpan copy, const PoolGeometry& g) {
  // Hashes the whole block, as version 6 always has a manifest.
  if (copy.size() < kHeaderCopySize || g.version != 6) return false;
  return ascii_equals(copy, hf::kMagic, "TESKAR06") && load_u32(copy, hf::kVersion) == 6 &&
         load_u8(copy, hf::kLayoutRevision) != hf::kCurrentV6LayoutRevision &&
         header_checksum(copy, kHeaderCopySize) == load_u32(copy, hf::kChecksum);
}

// Reads the fields without checking them. Versions 1 and 2 leave count and manifest empty, and
// features are read only for group-journal geometries.
MemberHeader decode_member_header(ConstByteSpan copy, const PoolGeometry& g) {
  MemberHeader h;
  h.pool_id = load_identity(copy, hf::kPoolId);
  h.identity = load_identity(copy, hf::kMemberIdentity);
  h.index = load_u8(copy, hf::kMemberIndex);
  h.size = load_u64(copy, hf::kMemberSize);
  if (has_manifest(g)) {
    h.count = load_u8(copy, hf::kMemberCount);
    for (std::size_t i = 0; i < h.count; ++i) {
      const std::size_t at = hf::kManifest + i * hf::kManifestEntrySize;
      h.manifest.push_back({load_identity(copy, at), load_u64(copy, at + 16)});
    }
  }
  if (g.group_journal) h.features = load_u64(copy, hf::kFeatures);
  return h;
}

}  // namespace teskar
