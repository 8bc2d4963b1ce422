#include <windows.h>

#include <cstdio>

#include "platform/base/status.h"
#include "platform/base/system_error.h"

namespace teskar::platform {

namespace {

// Whether `error` is a kernel status of error severity (0xC...) kept where
// it has no Win32 error, rather than a Win32 error.
bool is_kernel_status(int error) { return (static_cast<DWORD>(error) & 0xF0000000u) == 0xC0000000u; }

}  // namespace

std::string system_error_suffix(int error) {
  if (error == kNotRegularFile) return " (not a regular file)";
  if (is_kernel_status(error)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(error)));
    return " (NTSTATUS " + std::string(text) + ")";
  }
  return " (Windows error " + std::to_string(static_cast<DWORD>(error)) + ")";
}

bool is_held_by_another_process(int error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool is_out_of_space(int error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace teskar::platform
