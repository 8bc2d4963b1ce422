#include "platform/system_error.h"

#include <cstring>

namespace teskar::platform {

std::string system_error_suffix(int error) {
  return " (system error " + std::to_string(error) + ": " + std::strerror(error) + ")";
}

}  // namespace teskar::platform
