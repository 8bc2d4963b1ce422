#pragma once
#include <cstdint>
#include <vector>

#include "lib/core/coding.h"
#include "lib/core/pool_member.h"

namespace teskar {

// 16 bytes from the operating system's cryptographic random source, each the
// low byte of its own 32-bit draw. Callers that need distinct identities must
// still compare them.
Identity make_random_id();

// A new pool's manifest: one fresh identity per member size, in order, each
// drawn again while it equals an earlier member's.
PoolManifest draw_manifest(const std::vector<std::uint64_t>& member_sizes);

}  // namespace teskar
