#pragma once
#include "lib/core/coding.h"

namespace teskar {

// 16 bytes from the operating system's cryptographic random source, each the
// low byte of its own 32-bit draw. Callers that need distinct identities must
// still compare them.
Identity make_random_id();

}  // namespace teskar
