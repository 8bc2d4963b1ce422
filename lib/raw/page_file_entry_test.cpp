#include "lib/raw/page_file_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/core/error.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

TEST(PageFileEntry, NamesTheDriveOfEveryFormTheRegistryUses) {
  struct Case {
    std::string entry;
    bool skip_system_choice;
    std::optional<char> drive;
  };
  const Case cases[] = {
      {"\\??\\C:\\pagefile.sys", false, 'C'},
      {"C:\\pagefile.sys 0 0", false, 'C'},  // a configured file at the very start
      {"d:\\swap\\pagefile.sys 1024 4096", false, 'D'},
      {"?:\\pagefile.sys", true, std::nullopt},            // the system's choice, and the files in use are known
      {"\\??\\?:\\x \\??\\E:\\pagefile.sys", false, 'E'},  // a '?' is passed over when it cannot be skipped
      {"1:\\x E:\\pagefile.sys", false, 'E'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_file_drive(c.entry, c.skip_system_choice), c.drive) << c.entry;
  }
}

TEST(PageFileEntry, AnEntryWithoutADriveCannotBeResolved) {
  for (const std::string entry : {"?:\\pagefile.sys", "pagefile.sys", "C:", "C:/pagefile.sys", ""}) {
    EXPECT_EQ(testing::error_of([&] { page_file_drive(entry, false); }),
              (testing::ThrownError{ErrorCode::IoFailure, "cannot resolve Windows page-file location"}))
        << entry;
  }
}

}  // namespace
}  // namespace teskar
