#pragma once
#include <cstdint>

namespace teskar::platform {

// The current time as a FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
std::uint64_t system_time_as_filetime();

}  // namespace teskar::platform
