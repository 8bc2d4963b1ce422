#pragma once
// Verifying every data block that a file references, reporting damage.

#include <cstdint>
#include <functional>
#include <string>

namespace teskar {

struct Pool;

// One damaged block.
struct ScrubIssue {
  std::string file;
  std::uint8_t member = 0;
  std::uint64_t logical = 0;   // offset of the block in the file
  std::uint64_t physical = 0;  // offset of the block in the member image
};

using ScrubCallback = std::function<void(const ScrubIssue&)>;

// How far a scrub has come: bytes verified of the bytes it reads in all
// (every extent rounded up to whole blocks), and damaged blocks so far.
struct ScrubProgress {
  std::uint64_t verified_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t damaged_blocks = 0;
};

using ScrubProgressCallback = std::function<void(const ScrubProgress&)>;

// Reads every block of every file's extents (whole blocks, in runs of at most
// 256) and verifies it; reports each damaged block to `callback` (which may
// be empty) and returns how many there were. Repairs nothing. Takes the
// pool's mutex for its whole run. `progress` (which may be empty) is called
// once before the first read and after every verified run.
// Throws Error(Unsupported, "scrub requires a v5 or v6 pool"),
// Error(Corrupted, "members have an incomplete final journal commit"), and
// member read failures.
std::uint64_t scrub_pool(Pool& pool, const ScrubCallback& callback, const ScrubProgressCallback& progress = {});

}  // namespace teskar
