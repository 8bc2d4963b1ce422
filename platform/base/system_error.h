#pragma once
#include <string>

namespace teskar::platform {

// The text appended to a message about a failed system call:
// " (system error " N ": " the system's description ")". A lock held by
// another opener (EWOULDBLOCK) is described as "the file is in use by another
// process"; kNotRegularFile (platform/base/status.h) gives " (not a regular file)".
// Windows writes " (Windows error " N ")", and " (NTSTATUS 0xC...)" for a
// kernel status kept where it has no Win32 error.
std::string system_error_suffix(int error);

// Whether `error` says that another process holds the file (the stand-in
// for a sharing violation), rather than that it is missing or unreadable.
bool is_held_by_another_process(int error);

// Whether `error` says that the file system holding a file is full (or the
// user's quota on it used up).
bool is_out_of_space(int error);

}  // namespace teskar::platform
