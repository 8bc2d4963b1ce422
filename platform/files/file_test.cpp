/*
 * Tests the POSIX File. It covers create-new refusal, flock conflicts between modes, refusal of
 * non-regular files without hanging, positioned transfers, and renames that never replace. Every
 * test works in its own temporary folder.
 */
#include "platform/files/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "platform/base/clock.h"
#include "platform/base/system_error.h"
#include "tests/support/temp_dir.h"

namespace teskar::platform {
namespace {

using testing::TempDir;

TEST(File, CreateNewRefusesExistingFileAndLeavesItUntouched) {
  TempDir dir;
  const auto path = dir / "a.img";
  std::ofstream(path) << "keep";
  File file;
  EXPECT_EQ(File::open(path, OpenMode::CreateNewExclusive, file).error, EEXIST);
  EXPECT_FALSE(file.is_open());
  std::ifstream in(path);
  std::string content;
  in >> content;
  // The content is unchanged, which shows the refused create did not truncate the file.
  EXPECT_EQ(content, "keep");
}

TEST(File, LockConflictsBetweenModes) {
  struct Case {
    OpenMode holder;
    OpenMode second;
    bool second_opens;
  };
  // Only the modes that lock conflict. An unlocked read-only open takes no flock, so it meets no
  // conflict with a holder.
  const Case cases[] = {
      {OpenMode::ExclusiveReadWrite, OpenMode::ExclusiveReadWrite, false},  // a second mount
      {OpenMode::ExclusiveReadWrite, OpenMode::ExclusiveReadOnly, false},
      {OpenMode::ExclusiveReadOnly, OpenMode::ExclusiveReadWrite, false},
      {OpenMode::ExclusiveReadWrite, OpenMode::UnlockedReadOnly, true},   // discovery reads headers
  };
  TempDir dir;
  const auto path = dir / "a.img";
  std::ofstream(path) << "x";
  for (const Case& c : cases) {
    // Both files are scoped to the iteration, so each case's lock is released before the next case
    // opens.
    File holder, second;
    ASSERT_TRUE(File::open(path, c.holder, holder).ok());
    const Status s = File::open(path, c.second, second);
    EXPECT_EQ(s.ok(), c.second_opens) << static_cast<int>(c.holder) << " then " << static_cast<int>(c.second);
    if (!c.second_opens) {
      EXPECT_EQ(s.error, EWOULDBLOCK);
    }
  }
}

TEST(File, EveryModeRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer
  std::filesystem::create_directory(dir / "folder");
  // The list is a FIFO, a folder and a character device. CreateNewExclusive is left out because on
  // an existing path it fails with EEXIST before any type check.
  const std::filesystem::path others[] = {fifo, dir / "folder", "/dev/null"};
  const OpenMode modes[] = {OpenMode::ExclusiveReadOnly, OpenMode::ExclusiveReadWrite, OpenMode::UnlockedReadOnly};
  for (const auto& path : others) {
    for (OpenMode mode : modes) {
      File file;
      EXPECT_EQ(File::open(path, mode, file).error, kNotRegularFile) << path << " " << static_cast<int>(mode);
      EXPECT_FALSE(file.is_open());
    }
  }
  EXPECT_EQ(system_error_suffix(kNotRegularFile), " (not a regular file)");
  EXPECT_EQ(system_error_suffix(EWOULDBLOCK), " (system error 11: the file is in use by another process)");
}

TEST(File, PositionedReadWriteResizeAndSize) {
  TempDir dir;
  File file;
  ASSERT_TRUE(File::open(dir / "a.img", OpenMode::CreateNewExclusive, file).ok());
  // 1 << 20 is 1,048,576 bytes, all zero.
  ASSERT_TRUE(file.resize(1 << 20).ok());
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(file.write_at(4096, data).done, 3u);
  ASSERT_TRUE(file.flush().ok());
  std::uint8_t back[5] = {9, 9, 9, 9, 9};
  // The read covers bytes 4095 to 4099: zero, the three written bytes, then zero again.
  EXPECT_EQ(file.read_at(4095, back).done, 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 5), (std::vector<std::uint8_t>{0, 1, 2, 3, 0}));
  std::uint64_t size = 0;
  ASSERT_TRUE(file.size(size).ok());
  EXPECT_EQ(size, 1u << 20);
  // A read that meets the end stops short without an error.
  const auto t = file.read_at((1 << 20) - 2, back);
  EXPECT_EQ(t.done, 2u);
  EXPECT_EQ(t.error, 0);
}

TEST(File, RenameNoReplaceRefusesExistingTarget) {
  TempDir dir;
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "b";
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b").error, EEXIST);
  // The refused rename left `a` in place, so it can still be moved to `c`.
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c").ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "c"));
  EXPECT_TRUE(remove_file(dir / "c").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

TEST(SystemError, SuffixNamesNumberAndText) {
  EXPECT_EQ(system_error_suffix(EACCES), " (system error 13: Permission denied)");
}

TEST(Clock, FiletimeIsAfter2020) {
  // 2020-01-01 as a FILETIME.
  EXPECT_GT(system_time_as_filetime(), 132223104000000000ULL);
}

}  // namespace
}  // namespace teskar::platform
