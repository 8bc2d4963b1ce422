#pragma once
// Verifying every data block that a file references, reporting damage.

#include <cstdint>
#include <functional>
#include <string>

namespace teskar {

struct Pool;

// What a scrub found wrong with some blocks.
enum class ScrubFinding {
  Damaged,  // one block of a member present fails its checksum
  Lost,     // an extent's blocks lie on a member a degraded open could not find
};

// One damaged block, or the blocks of one extent on a missing member.
struct ScrubIssue {
  std::string file;
  std::uint8_t member = 0;
  std::uint64_t logical = 0;   // offset of the (first) block in the file
  std::uint64_t physical = 0;  // offset of the (first) block in the member image
  ScrubFinding finding = ScrubFinding::Damaged;
  std::uint64_t blocks = 1;  // Lost: the extent's whole blocks
};

using ScrubCallback = std::function<void(const ScrubIssue&)>;

// How far a scrub has come: bytes verified of the bytes it reads in all
// (every extent rounded up to whole blocks), and damaged blocks so far.
struct ScrubProgress {
  std::uint64_t verified_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t damaged_blocks = 0;
  std::uint64_t lost_blocks = 0;  // on missing members; counted as done, never read
};

using ScrubProgressCallback = std::function<void(const ScrubProgress&)>;

// Reads every block of every file's extents (whole blocks, in runs of at most
// 256) and verifies it; reports each damaged block to `callback` (which may
// be empty) and returns how many there were. Repairs nothing. In a pool
// opened without some members, an extent on a missing member is not read:
// it is reported once as Lost with its block count and is not damage. Takes the
// pool's mutex for its whole run. `progress` (which may be empty) is called
// once before the first read and after every verified run.
// Throws Error(Unsupported, "scrub requires a v5 or v6 pool"),
// Error(Corrupted, "members have an incomplete final journal commit"), and
// member read failures.
std::uint64_t scrub_pool(Pool& pool, const ScrubCallback& callback, const ScrubProgressCallback& progress = {});

}  // namespace teskar
