/*
 * Rounds a byte count up to a whole number of blocks, refusing any result that would pass 64 bits.
 */
#include "lib/core/block.h"

#include <limits>

#include "lib/core/error.h"

namespace teskar {

std::uint64_t round_up_to_block(std::uint64_t n, std::uint64_t block_size) {
  if (n > std::numeric_limits<std::uint64_t>::max() - block_size + 1) {
    throw Error(ErrorCode::Unsupported, "allocation size overflow");
  }
  if (n == 0) return 0;
  // For 4097 with 4096: (4097 + 4095) % 4096 is 0, so the result is 4097 + 4096 - 0 - 1 = 8192.
  return n + block_size - ((n + block_size - 1) % block_size) - 1;
}

}  // namespace teskar
