#include "platform/base/system_error.h"

#include <cerrno>
#include <cstring>

#include "platform/base/status.h"

namespace teskar::platform {

std::string system_error_suffix(int error) {
  if (error == kNotRegularFile) return " (not a regular file)";
  // A lock held by another opener: the stand-in for a sharing violation.
  if (error == EWOULDBLOCK) return " (system error " + std::to_string(error) + ": the file is in use by another process)";
  return " (system error " + std::to_string(error) + ": " + std::strerror(error) + ")";
}

bool is_held_by_another_process(int error) { return error == EWOULDBLOCK; }

bool is_out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace teskar::platform
