#pragma once
// Whether the tests run in CI (the CI variable set), where what a test needs
// of the machine (FUSE, loop devices) must be there: missing, it fails the
// test instead of skipping it.

#include <cstdlib>

namespace teskar::testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace teskar::testing
