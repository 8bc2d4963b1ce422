#include <windows.h>

#include "platform/base/system_error.h"
#include "platform/files/file.h"

namespace teskar::platform {

std::string system_error_suffix(int error) {
  if (error == kNotRegularFile) return " (not a regular file)";
  return " (Windows error " + std::to_string(static_cast<DWORD>(error)) + ")";
}

bool is_held_by_another_process(int error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool is_out_of_space(int error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace teskar::platform
