#pragma once
// The library's one exception type. Every failure the library detects leaves
// it as an `Error` carrying an exact message and one `ErrorCode`; callers that
// must react by kind read the code, everybody else only the message.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace teskar {

// These values cross into the tools' status mapping; do not renumber them.
enum class ErrorCode : std::int32_t {
  NotFound = 0,
  AlreadyExists = 1,
  NoDataSpace = 2,
  InvalidName = 3,
  Corrupted = 4,
  IoFailure = 5,
  PoolReadOnly = 6,
  AccessDenied = 7,
  MetadataFull = 8,
  Unsupported = 9,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message, int system_error = 0)
      : std::runtime_error(message), code_(code), system_error_(system_error) {}

  ErrorCode code() const noexcept { return code_; }
  // The error number of the failed system call behind an IoFailure (so that a
  // caller can tell a full disk from a broken one), or 0.
  int system_error() const noexcept { return system_error_; }

 private:
  ErrorCode code_;
  int system_error_;
};

// Throws `IoFailure` with `message` followed by the system-error suffix for
// the error number `system_error` (the errno of the failed call), which the
// error also carries.
[[noreturn]] void throw_system_failure(const std::string& message, int system_error);

}  // namespace teskar
