/*
 * Throws an IoFailure Error whose message gets the platform's suffix for the errno, which the
 * error also keeps.
 */
#include "lib/core/error.h"

#include "platform/base/system_error.h"

namespace teskar {

void throw_system_failure(const std::string& message, int system_error) {
  throw Error(ErrorCode::IoFailure, message + platform::system_error_suffix(system_error), system_error);
}

}  // namespace teskar
