#pragma once
// Captures the teskar::Error a call throws, so that a test can compare code
// and message in one expectation.

#include <optional>
#include <ostream>
#include <string>

#include "lib/core/error.h"

namespace teskar::testing {

struct ThrownError {
  ErrorCode code;
  std::string message;

  bool operator==(const ThrownError&) const = default;
};

inline void PrintTo(const ThrownError& e, std::ostream* os) {
  *os << "Error(" << static_cast<int>(e.code) << ", \"" << e.message << "\")";
}

// The Error that `f` throws, or nothing when it returns. Other exceptions pass.
template <typename F>
std::optional<ThrownError> error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return ThrownError{e.code(), e.what()};
  }
  return std::nullopt;
}

}  // namespace teskar::testing
