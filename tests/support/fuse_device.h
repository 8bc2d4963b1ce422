#pragma once
// Whether this machine can serve FUSE mounts. Tests that mount skip with a
// message where it cannot, and fail in CI (the CI variable set), where
// mounts are required.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/ci.h"

namespace teskar::testing {

// True when /dev/fuse opens for reading and writing.
inline bool fuse_available() {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return false;
  ::close(device);
  return true;
}

}  // namespace teskar::testing

// In a fixture's SetUp or a test body: skips the test without FUSE, or fails
// it in CI.
#define TESKAR_REQUIRE_FUSE()                                                                   \
  do {                                                                                          \
    if (!::teskar::testing::fuse_available()) {                                                 \
      if (::teskar::testing::running_in_ci()) {                                                 \
        FAIL() << "/dev/fuse cannot be opened; FUSE mounts are required in CI";                 \
      }                                                                                         \
      GTEST_SKIP() << "/dev/fuse cannot be opened: the FUSE mount tests are skipped";           \
    }                                                                                           \
  } while (0)
