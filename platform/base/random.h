#pragma once
#include <cstdint>

namespace teskar::platform {

// One draw from the operating system's cryptographic random source.
std::uint32_t random_u32();

}  // namespace teskar::platform
