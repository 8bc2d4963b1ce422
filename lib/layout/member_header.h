#pragma once
// The member header: encoding, writing, judging and decoding one copy.

#include <cstdint>

#include "lib/core/coding.h"
#include "lib/core/pool_member.h"
#include "lib/layout/geometry.h"

namespace teskar {

struct MemberHeader {
  Identity pool_id{};
  Identity identity{};
  std::uint8_t index = 0;
  std::uint8_t count = 0;  // versions 3 to 7; 0 in versions 1 and 2
  std::uint64_t size = 0;
  PoolManifest manifest;  // versions 3 to 7
  std::uint64_t features = 0;  // version 7

  bool operator==(const MemberHeader&) const = default;
};

// The 4096-byte header block for `header` in the format of `g`.
// Throws Error(Unsupported, "invalid v3 member manifest") for versions 3 to 6
// when the count is outside 2..16, the manifest does not hold exactly `count`
// entries, or the index is not below the count.
Bytes encode_member_header(const MemberHeader& header, const PoolGeometry& g);

// Encodes the header, then writes copy 0, copy 1 and flushes, each through the
// member's traced operations. Nothing is written when encoding fails.
void write_member_header(PoolMember& member, const MemberHeader& header, const PoolGeometry& g);

// True when `copy` (4096 bytes) is a valid header of `g`'s version: magic,
// version, then (v3-v6) layout revision, count, index and checksum over the
// whole block, or (v1-v2) index and checksum over bytes 0 to 55.
bool check_header_copy(ConstByteSpan copy, const PoolGeometry& g);

// True when `copy` is a version 6 header of an earlier layout revision: right
// magic, version and checksum, but a layout revision other than 2.
bool is_earlier_v6_layout(ConstByteSpan copy, const PoolGeometry& g);

// The fields of a copy that `check_header_copy` accepted.
MemberHeader decode_member_header(ConstByteSpan copy, const PoolGeometry& g);

}  // namespace teskar
