#pragma once
#include <cstdint>

namespace teskar {

// `n` rounded up to the next multiple of `block_size` (n itself when it is
// already a multiple, 0 for 0).
// Throws Error(Unsupported, "allocation size overflow") when the result does
// not fit in 64 bits.
std::uint64_t round_up_to_block(std::uint64_t n, std::uint64_t block_size);

}  // namespace teskar
