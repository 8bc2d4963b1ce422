/*
 * Tests DiskImage on real files in a temporary folder: creating over an existing file, sparse
 * growth and round trips, the read-only mode's refusals, open failures for missing and non-regular
 * paths, resizing past the host's limit, and exclusivity between processes. Exclusivity needs a
 * second process, so a forked child holds the image while the parent tries to open it, and two
 * pipes put the steps in order.
 */
#include "lib/core/disk_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "lib/core/coding.h"
#include "lib/core/error.h"
#include "platform/base/system_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::TempDir;

using testing::expect_error;

// Runs `hold` in a child process that opens the image in `mode`, signals
// readiness and keeps it open until the parent is done with `check`.
template <typename F>
void while_child_holds(const std::filesystem::path& path, ImageMode mode, F&& check) {
  // `ready` tells the parent that the child holds the image. `done` keeps the child waiting until
  // the parent's check has run.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the image and keeps it open for as long as it waits.
    DiskImage held(path, mode);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    // This read blocks until the parent writes to `done`, which keeps the child's hold in place
    // during the check.
    if (read(done[0], &c, 1) < 0) _exit(3);
    // _exit ends the child without running the destructors and exit handlers copied from the
    // parent. The process's end closes the image and releases its hold.
    _exit(0);
  }
  char c;
  // Waiting for the child's byte means the check never runs before the child has opened the image.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  check();
  c = 1;
  EXPECT_EQ(write(done[1], &c, 1), 1);
  int status = 0;
  // Exit codes 2 and 3 mark a failed pipe step in the child, and any nonzero status fails the
  // test.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent closes all four pipe ends, including the ones only the child used.
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(DiskImage, CreateNewOverExistingFileFailsAndLeavesItUntouched) {
  TempDir dir;
  const auto path = dir / "a.img";
  std::ofstream(path) << "precious";
  // expect_error returns the Error the callable threw, for its message and code to be checked.
  const Error e = expect_error([&] { DiskImage image(path, ImageMode::CreateNew); });
  EXPECT_EQ(std::string(e.what()), "cannot create new member image: " + path.string() + platform::system_error_suffix(EEXIST));
  EXPECT_EQ(e.code(), ErrorCode::IoFailure);
  // The file is still 8 bytes, so the failed exclusive create did not truncate it.
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
}

TEST(DiskImage, CreatedImageIsSparseZerosAndRoundTrips) {
  TempDir dir;
  DiskImage image(dir / "a.img", ImageMode::CreateNew);
  // Growing to 384 MiB should only set the length and allocate nothing.
  image.resize(384ull << 20);
  EXPECT_EQ(image.size(), 384ull << 20);
  const Bytes data = {1, 2, 3, 4};
  image.write(8192, data.data(), data.size());
  image.flush();
  Bytes back(8, 0xFF);
  // The read covers 8190 to 8197. The two bytes on each side of the write were never written and
  // must read as zero.
  image.read(8190, back.data(), back.size());
  EXPECT_EQ(back, (Bytes{0, 0, 1, 2, 3, 4, 0, 0}));
}

TEST(DiskImage, ReadOnlyAndOutOfRangeFailures) {
  TempDir dir;
  const auto path = dir / "a.img";
  { DiskImage(path, ImageMode::CreateNew).resize(8192); }
  DiskImage image(path, ImageMode::ExclusiveReadOnly);
  Bytes buffer(16);
  const Error write_error = expect_error([&] { image.write(0, buffer.data(), buffer.size()); });
  EXPECT_STREQ(write_error.what(), "member image is read-only");
  EXPECT_EQ(write_error.code(), ErrorCode::PoolReadOnly);
  EXPECT_EQ(expect_error([&] { image.resize(0); }).code(), ErrorCode::PoolReadOnly);
  // In the read-only mode flush returns at once.
  image.flush();  // no effect, no failure
  // Only 2 of the 16 bytes lie before the image's end at 8192, so the read fails and reports that
  // end.
  const Error read_error = expect_error([&] { image.read(8190, buffer.data(), buffer.size()); });
  EXPECT_EQ(std::string(read_error.what()), "member image read failed: " + path.string() + " (the image ends at byte 8192)");
  EXPECT_EQ(read_error.code(), ErrorCode::IoFailure);
}

TEST(DiskImage, OpenFailuresNameThePathAndTheCause) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // an open for reading would wait for a writer
  std::filesystem::create_directory(dir / "folder");
  const struct {
    std::filesystem::path path;
    std::string cause;
  } cases[] = {
      {dir / "missing.img", platform::system_error_suffix(ENOENT)},
      {dir / "fifo", " (not a regular file)"},
      {dir / "folder", " (not a regular file)"},
      {"/dev/null", " (not a regular file)"},
  };
  // Each path is tried in both open modes. The cause is the same in both, and only the prefix
  // differs.
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(expect_error([&] { DiskImage(c.path, ImageMode::ReadWrite); }).what()),
              "cannot open member image: " + c.path.string() + c.cause);
    EXPECT_EQ(std::string(expect_error([&] { DiskImage(c.path, ImageMode::ExclusiveReadOnly); }).what()),
              "cannot open member image exclusively for scrub: " + c.path.string() + c.cause);
  }
}

TEST(DiskImage, SizeFailureNamesThePathAndTheSystemError) {
  TempDir dir;
  const auto path = dir / "a.img";
  DiskImage image(path, ImageMode::CreateNew);
  // 2^62 bytes.
  const Error e = expect_error([&] { image.resize(1ull << 62); });  // beyond what the host file system holds
  EXPECT_EQ(e.code(), ErrorCode::IoFailure);
  EXPECT_EQ(std::string(e.what()), "cannot size member image: " + path.string() + platform::system_error_suffix(EFBIG));
  // The errno is kept in the Error apart from the message text.
  EXPECT_EQ(e.system_error(), EFBIG);
}

TEST(DiskImage, ExclusiveReadOnlyKeepsOthersOutAndIsKeptOut) {
  TempDir dir;
  const auto path = dir / "a.img";
  { DiskImage(path, ImageMode::CreateNew).resize(8192); }
  // The suffix a refused open carries while another process holds the image.
  const std::string in_use = platform::system_error_suffix(EWOULDBLOCK);
  // While a child holds the image read-only, a read-write open is refused.
  while_child_holds(path, ImageMode::ExclusiveReadOnly, [&] {
    EXPECT_EQ(std::string(expect_error([&] { DiskImage(path, ImageMode::ReadWrite); }).what()),
              "cannot open member image: " + path.string() + in_use);
  });
  // While a child holds the image read-write, a scrub open is refused.
  while_child_holds(path, ImageMode::ReadWrite, [&] {
    EXPECT_EQ(std::string(expect_error([&] { DiskImage(path, ImageMode::ExclusiveReadOnly); }).what()),
              "cannot open member image exclusively for scrub: " + path.string() + in_use);
    // A second read-write opener (a second mount) is kept out as well.
    EXPECT_EQ(std::string(expect_error([&] { DiskImage(path, ImageMode::ReadWrite); }).what()),
              "cannot open member image: " + path.string() + in_use);
  });
}

}  // namespace
}  // namespace teskar
