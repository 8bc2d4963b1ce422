#include "platform/base/random.h"

#include <random>

namespace teskar::platform {

std::uint32_t random_u32() {
  // A fresh device per draw: it reads the kernel's random source and keeps
  // no state of its own between calls.
  std::random_device device("/dev/urandom");
  return static_cast<std::uint32_t>(device());
}

}  // namespace teskar::platform
