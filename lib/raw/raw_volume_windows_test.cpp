// What a Windows machine without a spare disk can show of the raw-member
// checks: every path that is not exactly a volume GUID path is refused before
// anything is opened, malformed GUIDs are refused, a volume that does not
// exist cannot be opened, and the system's own volume is never taken.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/raw/raw_volume.h"
#include "platform/base/system_error.h"
#include "platform/disks/volume_inspection.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::ThrownError;

constexpr const char* some_guid = "01234567-89AB-CDEF-0123-456789ABCDEF";
const std::string absent_volume = std::string("\\\\?\\Volume{") + some_guid + "}";

std::optional<ThrownError> open_error(const RawMemberSpecification& member) {
  return error_of([&] { RawVolume volume(member); });
}

TEST(WindowsRawVolume, RefusesEveryPathThatIsNotExactlyAVolumeGuidPath) {
  const ThrownError not_exact{ErrorCode::Unsupported,
                              "raw member must be an exact volume GUID path, not a drive letter or disk path"};
  for (const std::string path :
       {"C:\\", "C:", "\\\\.\\PhysicalDrive1", "\\\\?\\volume{01234567-89AB-CDEF-0123-456789ABCDEF}",
        "\\\\?\\Volume{01234567-89AB-CDEF-0123-456789ABCDEF}\\\\",
        "\\\\?\\Volume{01234567-89AB-CDEF-0123-456789ABCDEF}x", "\\\\?\\Volume01234567-89AB-CDEF-0123-456789ABCDEF"}) {
    EXPECT_EQ(open_error({path, some_guid, some_guid}), not_exact) << path;
  }
  const ThrownError invalid{ErrorCode::Unsupported, "invalid GUID"};
  EXPECT_EQ(open_error({"\\\\?\\Volume{01234567-89AB-CDEF-0123-456789ABCDEG}", some_guid, ""}), invalid);
  EXPECT_EQ(open_error({absent_volume, "01234567-89AB-CDEF-0123-456789ABCDE", ""}), invalid);
  EXPECT_EQ(open_error({absent_volume, some_guid, "{01234567-89AB-CDEF-0123-456789ABCDEF"}), invalid);
}

TEST(WindowsRawVolume, AVolumeThatDoesNotExistCannotBeOpened) {
  const ThrownError cannot_open{ErrorCode::IoFailure,
                                "cannot open raw member volume (run elevated and check the volume path)" +
                                    platform::system_error_suffix(ERROR_FILE_NOT_FOUND)};
  // One trailing backslash is the same volume; braces around a GUID are fine.
  EXPECT_EQ(open_error({absent_volume, some_guid, ""}), cannot_open);
  EXPECT_EQ(open_error({absent_volume + "\\", std::string("{") + some_guid + "}", some_guid}), cannot_open);
}

TEST(WindowsRawVolume, TheSystemVolumeIsNeverTaken) {
  std::string volume;
  ASSERT_TRUE(platform::volume_name_for_mount_point("C:\\", volume).ok());
  const std::optional<ThrownError> error = open_error({volume, some_guid, some_guid});
  ASSERT_TRUE(error.has_value());
  // Windows refuses the lock of a volume in use; a system without partition
  // records refuses the inspection; either way nothing is written.
  EXPECT_EQ(error->code, ErrorCode::IoFailure);
  EXPECT_TRUE(error->message.starts_with("cannot exclusively lock raw member volume (Windows error ") ||
              error->message.starts_with("cannot inspect raw member partition (Windows error "))
      << error->message;
}

}  // namespace
}  // namespace teskar
