#pragma once
// Captures the teskar::Error a call throws, so that a test can compare code
// and message in one expectation.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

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

// The Error that `f` throws; a test failure (and an empty Error) when it
// returns instead.
template <typename F>
Error expect_error(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no Error thrown";
  return Error(ErrorCode::NotFound, "");
}

// The message of the Error that `f` throws, or "" when it returns.
template <typename F>
std::string message_of(F&& f) {
  const std::optional<ThrownError> e = error_of(std::forward<F>(f));
  return e ? e->message : "";
}

}  // namespace teskar::testing
