// rand_s is declared only when this is defined before the C headers.
#define _CRT_RAND_S
#include <stdlib.h>

#include <stdexcept>

#include "platform/base/random.h"

namespace teskar::platform {

std::uint32_t random_u32() {
  unsigned int value = 0;
  // rand_s draws from the system's cryptographic generator; it fails only
  // when that generator is missing, and then no identifier may be made.
  if (::rand_s(&value) != 0) throw std::runtime_error("rand_s failed");
  return value;
}

}  // namespace teskar::platform
