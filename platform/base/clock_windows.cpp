/*
 * Reads the system clock, already in FILETIME units, and joins its two 32-bit halves into one
 * count.
 */
#include <windows.h>

#include "platform/base/clock.h"

namespace teskar::platform {

std::uint64_t system_time_as_filetime() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace teskar::platform
