/*
 * Tests the header codec on in-memory devices: round trips for versions 1 to 6, and two identical
 * copies and one flush from a write. Further cases cover no bytes written for a malformed manifest
 * and rejection of copies damaged one field at a time with the checksum repaired. The rest cover
 * recognition of an earlier v6 layout and the short legacy checksum range.
 */
#include "lib/layout/member_header.h"

#include <gtest/gtest.h>

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/core/memory_device.h"
#include "lib/core/random_id.h"
#include "lib/layout/format.h"

namespace teskar {
namespace {

namespace hf = header_format;

MemberHeader sample_header(std::uint32_t version, std::uint8_t count = 3, std::uint8_t index = 1) {
  MemberHeader h;
  h.pool_id = make_random_id();
  h.identity = make_random_id();
  h.index = index;
  h.size = 384ull << 20;
  if (version >= 3) {
    h.count = count;
    // The own entry repeats the header's identity and every entry has the header's size, as
    // check_own_manifest expects on open.
    for (std::uint8_t i = 0; i < count; ++i) h.manifest.push_back({i == index ? h.identity : make_random_id(), h.size});
  }
  return h;
}

// Recomputes a copy's checksum over `covered` bytes, so that a test can make
// one deliberate change and keep the checksum right.
void fix_checksum(Bytes& copy, std::size_t covered) {
  // Zeroing first makes a whole-block checksum match header_checksum, which hashes with this field
  // zeroed; with 56 covered bytes it changes nothing that is hashed.
  store_u32(copy, hf::kChecksum, 0);  // outside the range when covered is 56
  store_u32(copy, hf::kChecksum, fnv1a32(ConstByteSpan(copy).first(covered)));
}

TEST(MemberHeader, EncodeDecodeRoundTripForEveryVersion) {
  for (std::uint32_t v = 1; v <= 6; ++v) {
    const PoolGeometry& g = geometry_for_version(v);
    // Index 2 of 3 for versions 3 to 6; versions 1 and 2 allow index 1 at most.
    const MemberHeader h = sample_header(v, 3, v >= 3 ? 2 : 1);
    const Bytes copy = encode_member_header(h, g);
    ASSERT_TRUE(check_header_copy(copy, g)) << v;
    EXPECT_EQ(decode_member_header(copy, g), h) << v;
    // Only the version 6 block carries revision 2 at this offset; the others leave it zero.
    EXPECT_EQ(copy[hf::kLayoutRevision], v == 6 ? 2 : 0);
    for (std::uint32_t other = 1; other <= 6; ++other) {
      if (other != v) {
        EXPECT_FALSE(check_header_copy(copy, geometry_for_version(other))) << v << " as " << other;
      }
    }
  }
}

TEST(MemberHeader, WriteProducesTwoIdenticalCopiesThenFlushes) {
  const PoolGeometry& g = geometry_for_version(6);
  auto device = std::make_unique<MemoryDevice>(8192);
  MemoryDevice& raw = *device;
  PoolMember member(std::move(device), Hooks::Disabled);
  write_member_header(member, sample_header(6), g);
  const Bytes& bytes = raw.bytes();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, bytes.begin() + 4096));
  EXPECT_TRUE(check_header_copy(ConstByteSpan(bytes).first(4096), g));
  EXPECT_EQ(raw.flushes, 1u);
}

TEST(MemberHeader, InvalidManifestWritesNothing) {
  const PoolGeometry& g = geometry_for_version(5);
  struct Case {
    std::uint8_t count, index;
    int manifest_delta;
  };
  // Count below 2, count above 16, index equal to the count, one entry short and one entry too
  // many.
  const Case cases[] = {{1, 0, 0}, {17, 0, 0}, {3, 3, 0}, {3, 0, -1}, {3, 0, 1}};
  for (const Case& c : cases) {
    MemberHeader h = sample_header(5, c.count == 17 ? 16 : c.count, 0);
    h.count = c.count;
    h.index = c.index;
    if (c.manifest_delta < 0) h.manifest.pop_back();
    if (c.manifest_delta > 0) h.manifest.push_back({});
    if (c.count == 1) h.manifest.resize(1);
    auto device = std::make_unique<MemoryDevice>(8192);
    MemoryDevice& raw = *device;
    PoolMember member(std::move(device), Hooks::Disabled);
    try {
      write_member_header(member, h, g);
      ADD_FAILURE() << "accepted count " << int(c.count);
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid v3 member manifest");
      EXPECT_EQ(e.code(), ErrorCode::Unsupported);
    }
    // Encoding fails before the first write, so the device keeps its 8192 zero bytes.
    EXPECT_EQ(raw.bytes(), Bytes(8192, 0));
  }
}

TEST(MemberHeader, CopiesJudgedInOrder) {
  const PoolGeometry& v6 = geometry_for_version(6);
  const Bytes good = encode_member_header(sample_header(6), v6);
  struct Case {
    const char* what;
    void (*damage)(Bytes&);
  };
  // Each damage except the last three repairs the checksum, so the rejection comes from the
  // changed field. The last three test the checksum's coverage and zeroing instead.
  const Case cases[] = {
      {"wrong magic", [](Bytes& b) { b[7] = '5'; fix_checksum(b, 4096); }},
      {"wrong version", [](Bytes& b) { store_u32(b, hf::kVersion, 5); fix_checksum(b, 4096); }},
      {"earlier layout", [](Bytes& b) { b[hf::kLayoutRevision] = 0; fix_checksum(b, 4096); }},
      {"count 17", [](Bytes& b) { b[hf::kMemberCount] = 17; fix_checksum(b, 4096); }},
      {"count 1", [](Bytes& b) { b[hf::kMemberCount] = 1; b[hf::kMemberIndex] = 0; fix_checksum(b, 4096); }},
      {"index equals count", [](Bytes& b) { b[hf::kMemberIndex] = 3; fix_checksum(b, 4096); }},
      {"checksum over bytes 0-55", [](Bytes& b) { fix_checksum(b, 56); }},
      {"reserved byte changed", [](Bytes& b) { b[4000] = 1; }},
      {"field not zeroed", [](Bytes& b) {
         const std::uint32_t right = load_u32(b, hf::kChecksum);
         store_u32(b, hf::kChecksum, fnv1a32(b));  // computed over the stored field
         // If the hash over the stored field happens to equal the right checksum, one byte is
         // flipped so that the copy still cannot pass.
         if (load_u32(b, hf::kChecksum) == right) b[0] ^= 1;
       }},
  };
  for (const Case& c : cases) {
    Bytes copy = good;
    c.damage(copy);
    EXPECT_FALSE(check_header_copy(copy, v6)) << c.what;
  }
}

TEST(MemberHeader, EarlierV6LayoutIsRecognised) {
  const PoolGeometry& v6 = geometry_for_version(6);
  Bytes copy = encode_member_header(sample_header(6), v6);
  EXPECT_FALSE(is_earlier_v6_layout(copy, v6));
  copy[hf::kLayoutRevision] = 0;
  // Changing the revision without repairing the checksum fails the checksum comparison in
  // is_earlier_v6_layout.
  EXPECT_FALSE(is_earlier_v6_layout(copy, v6));  // checksum now wrong
  fix_checksum(copy, 4096);
  EXPECT_TRUE(is_earlier_v6_layout(copy, v6));
  // Recognised as an earlier layout, yet still not a valid current header.
  EXPECT_FALSE(check_header_copy(copy, v6));
}

TEST(MemberHeader, LegacyVersionsIgnoreBytesFromSixty) {
  const PoolGeometry& v2 = geometry_for_version(2);
  Bytes copy = encode_member_header(sample_header(2), v2);
  // Byte 100 lies outside the 56 checksummed bytes, so changing it keeps the v2 copy valid.
  copy[100] = 0xAB;
  EXPECT_TRUE(check_header_copy(copy, v2));
  // With the checksum repaired, only the index rule can reject this copy.
  copy[44] = 2;  // index must be 0 or 1
  fix_checksum(copy, 56);
  EXPECT_FALSE(check_header_copy(copy, v2));
}

}  // namespace
}  // namespace teskar
