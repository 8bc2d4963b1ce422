#pragma once
#include <string>

namespace teskar::platform {

// The text appended to a message about a failed system call:
// " (system error " N ": " the system's description ")".
std::string system_error_suffix(int error);

}  // namespace teskar::platform
