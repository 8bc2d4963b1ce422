#pragma once
// How the layer reports a failure: the system's error number, never an
// exception, so that callers choose their own messages. The layer's own
// error numbers, which no system call gives, are negative.

namespace teskar::platform {

// The result of a call that may fail: `error` is 0 on success, otherwise the
// system's error number (or one of the layer's own below).
struct [[nodiscard]] Status {
  int error = 0;
  bool ok() const { return error == 0; }
};

// The error of an open that found something other than a regular file (a
// folder, a FIFO, a device).
inline constexpr int kNotRegularFile = -1;

}  // namespace teskar::platform
