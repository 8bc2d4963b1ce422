/*
 * Turns the realtime clock's seconds and nanoseconds since 1970 into 100-ns ticks, then adds the
 * 1601-to-1970 offset.
 */
#include "platform/base/clock.h"

#include <time.h>

namespace teskar::platform {

std::uint64_t system_time_as_filetime() {
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Any remainder below 100 ns is dropped.
  return kUnixEpochAsFiletime + static_cast<std::uint64_t>(now.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100ULL;
}

}  // namespace teskar::platform
