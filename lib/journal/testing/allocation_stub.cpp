// Test-only stand-in for the free-space rebuild, so that checkpoint loading
// can be tested on its own. It makes only the rebuild's refusal (overlapping
// extents, or extents outside [data start, tail)) and records no free
// ranges. Linked into test and bench binaries only; drop it once the data
// space bookkeeping is part of the library.

#include <algorithm>
#include <vector>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/journal/allocation.h"
#include "lib/layout/pool.h"

namespace teskar {

void rebuild_free_space(Pool& pool) {
  const std::uint64_t block = pool.geometry->block_size;
  for (std::size_t k = 0; k < pool.space.size(); ++k) {
    std::vector<ByteRange> used;
    for (const auto& [path, entry] : pool.files) {
      for (const auto& [logical, x] : entry.extents) {
        if (x.member == k) used.push_back({x.physical_offset, x.physical_offset + round_up_to_block(x.length, block)});
      }
    }
    std::sort(used.begin(), used.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::uint64_t at = pool.geometry->data_start;
    for (const ByteRange& r : used) {
      if (r.start < at || r.end > pool.space[k].data_tail) {
        throw Error(ErrorCode::Corrupted, "v4 checkpoint has overlapping data blocks");
      }
      at = r.end;
    }
  }
}

}  // namespace teskar
