/*
 * Formats the failure suffix with strerror's text for the number, and tells whether an errno value
 * means the disk or the quota is full.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace teskar::platform {

std::string system_error_suffix(int error) {
  return " (system error " + std::to_string(error) + ": " + std::strerror(error) + ")";
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace teskar::platform
