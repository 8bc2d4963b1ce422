// The Windows side of files and system errors: share modes, explicit-offset
// transfers, error texts.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/system_error.h"
#include "platform/files/file.h"
#include "tests/support/temp_dir.h"

namespace teskar::platform {
namespace {

// Binary mode writes the text bytes with no newline translation.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WindowsFile, SecondOpensMeetTheShareModesOfTheFirst) {
  struct Case {
    OpenMode first;
    OpenMode second;
    int error;  // of the second open
  };
  // The Windows share modes are stricter than the POSIX locks. An exclusive holder shares nothing,
  // so even an unlocked reader is refused. An exclusive second open asks for no sharing, so it
  // fails while any handle is open. Only two unlocked readers coexist.
  const std::vector<Case> cases = {
      {OpenMode::ExclusiveReadWrite, OpenMode::ExclusiveReadWrite, ERROR_SHARING_VIOLATION},
      {OpenMode::ExclusiveReadWrite, OpenMode::ExclusiveReadOnly, ERROR_SHARING_VIOLATION},
      {OpenMode::ExclusiveReadWrite, OpenMode::UnlockedReadOnly, ERROR_SHARING_VIOLATION},
      {OpenMode::ExclusiveReadOnly, OpenMode::UnlockedReadOnly, ERROR_SHARING_VIOLATION},
      {OpenMode::UnlockedReadOnly, OpenMode::ExclusiveReadWrite, ERROR_SHARING_VIOLATION},
      {OpenMode::UnlockedReadOnly, OpenMode::UnlockedReadOnly, 0},
  };
  testing::TempDir dir;
  write_text(dir / "m.img", "member");
  for (const Case& c : cases) {
    // Both handles close at the end of each iteration, so cases do not affect one another.
    File first, second;
    ASSERT_TRUE(File::open(dir / "m.img", c.first, first).ok());
    EXPECT_EQ(File::open(dir / "m.img", c.second, second).error, c.error)
        << static_cast<int>(c.first) << " then " << static_cast<int>(c.second);
    // A refused open leaves `second` closed.
    EXPECT_EQ(second.is_open(), c.error == 0);
  }
}

TEST(WindowsFile, OpensRefuseWhatIsNotANewOrExistingRegularFile) {
  testing::TempDir dir;
  write_text(dir / "m.img", "member");
  File file;
  // CREATE_NEW refuses an existing file, and OPEN_EXISTING refuses a missing one.
  EXPECT_EQ(File::open(dir / "m.img", OpenMode::CreateNewExclusive, file).error, ERROR_FILE_EXISTS);
  EXPECT_EQ(File::open(dir / "none.img", OpenMode::ExclusiveReadWrite, file).error, ERROR_FILE_NOT_FOUND);
  // The folder is refused by the attribute check before CreateFileW is called.
  EXPECT_EQ(File::open(dir.path(), OpenMode::UnlockedReadOnly, file).error, kNotRegularFile);
  // `file` remains closed after all three refused opens.
  EXPECT_FALSE(file.is_open());
}

TEST(WindowsFile, TransfersAtOffsetsAndSizes) {
  testing::TempDir dir;
  File file;
  ASSERT_TRUE(File::open(dir / "n.img", OpenMode::CreateNewExclusive, file).ok());
  ASSERT_TRUE(file.resize(1 << 20).ok());
  const std::vector<std::uint8_t> data = {1, 2, 3, 4};
  EXPECT_EQ(file.write_at(5000, data).done, 4u);
  // The Windows flush ignores its argument and always flushes data and metadata.
  EXPECT_TRUE(file.flush(true).ok());
  std::vector<std::uint8_t> back(4);
  const Transfer read = file.read_at(5000, back);
  EXPECT_EQ(read.done, 4u);
  EXPECT_EQ(back, data);
  std::vector<std::uint8_t> tail(10);
  // The read starts 3 bytes before the end, so 3 of the 10 requested bytes move.
  const Transfer end = file.read_at((1 << 20) - 3, tail);  // meets the end: stops early, no error
  EXPECT_EQ(end.done, 3u);
  EXPECT_EQ(end.error, 0);
  std::uint64_t size = 0;
  ASSERT_TRUE(file.size(size).ok());
  EXPECT_EQ(size, 1u << 20);
}

TEST(WindowsFile, RenameNeverReplacesAndRemoveDeletes) {
  testing::TempDir dir;
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  // MoveFileExW without a replace flag refuses an existing target. Only the failure is checked,
  // not which error.
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b").ok());
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c").ok());
  EXPECT_TRUE(remove_file(dir / "c").ok());
  // Removing a file already gone reports the system's not-found error.
  EXPECT_EQ(remove_file(dir / "c").error, ERROR_FILE_NOT_FOUND);
}

TEST(WindowsSystemError, SuffixIsTheWindowsErrorNumber) {
  EXPECT_EQ(system_error_suffix(ERROR_SHARING_VIOLATION), " (Windows error 32)");
  EXPECT_EQ(system_error_suffix(ERROR_ACCESS_DENIED), " (Windows error 5)");
  EXPECT_EQ(system_error_suffix(kNotRegularFile), " (not a regular file)");
  EXPECT_EQ(system_error_suffix(static_cast<int>(0xC0000022u)), " (NTSTATUS 0xC0000022)");
  // A full disk counts as out of space; a refused access does not.
  EXPECT_TRUE(is_out_of_space(ERROR_DISK_FULL));
  EXPECT_FALSE(is_out_of_space(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace teskar::platform
