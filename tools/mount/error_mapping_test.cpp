#include "tools/mount/error_mapping.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tools/mount/testing/callback_fixture.h"

namespace teskar::mount {
namespace {

fsp::NtStatus status_of(const Error& error) {
  try {
    throw error;
  } catch (...) {
    return status_for_current_exception();
  }
}

// A member that cannot be written because its own file system is full is a
// full disk to the program, not a broken one; the log keeps the whole story.
TEST(ErrorMapping, AFullFileSystemUnderAMemberIsADiskFull) {
  struct Case {
    ErrorCode code;
    int system_error;
    fsp::NtStatus status;
  };
  const Case cases[] = {
      {ErrorCode::IoFailure, ENOSPC, fsp::kStatusDiskFull},
      {ErrorCode::IoFailure, EDQUOT, fsp::kStatusDiskFull},
      {ErrorCode::IoFailure, EIO, fsp::kStatusIoDeviceError},
      {ErrorCode::IoFailure, 0, fsp::kStatusIoDeviceError},
      {ErrorCode::NoDataSpace, 0, fsp::kStatusDiskFull},
  };
  for (const Case& c : cases) {
    testing::CapturedErrors errors;
    EXPECT_EQ(status_of(Error(c.code, "member image write failed: m1.img (details)", c.system_error)), c.status)
        << c.system_error;
    EXPECT_EQ(errors.text(), "teskar: member image write failed: m1.img (details)\n");
  }
}

}  // namespace
}  // namespace teskar::mount
