// Files the kernel still knows after their name went, and the kernel's
// caches, through a real mount with and without "-o writeback": files
// removed while open keep working and leave no name anywhere, requests for
// removed files succeed, reads see every change made through the mount,
// folders count their links, and times survive a remount. Every test has
// its own drive root and takes its mounts down whether it passes or not.
//
// These tests need /dev/fuse (tests/support/mounted_pool_test.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/mounted_files.h"
#include "tests/support/mounted_pool_test.h"
#include "tests/support/wait.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::free_blocks;
using testing::MountProcess;
using testing::ProgramResult;

constexpr std::size_t kDirectBlock = 4096;

// The whole file read through a new handle.
std::string read_file(const fs::path& path, int flags = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0) return "<cannot open>";
  struct stat st {};
  ::fstat(fd, &st);
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::string text;
  if ((flags & O_DIRECT) != 0) {
    void* buffer = std::aligned_alloc(kDirectBlock, (size / kDirectBlock + 1) * kDirectBlock);
    const ssize_t n = ::pread(fd, buffer, (size / kDirectBlock + 1) * kDirectBlock, 0);
    text.assign(static_cast<const char*>(buffer), n > 0 ? static_cast<std::size_t>(n) : 0);
    std::free(buffer);
  } else {
    text = testing::read_from_start(fd, size);
  }
  ::close(fd);
  return text;
}

class MountInodes : public testing::MountedPoolTest<::testing::TestWithParam<bool>> {
 protected:
  bool writeback() const { return GetParam(); }

  std::unique_ptr<MountProcess> mount_pool(const std::vector<std::string>& images) {
    return writeback() ? mount(images, {"-o", "writeback"}) : mount(images);
  }
};

// Many programs changing one database, each removing its journal while it
// may still be open elsewhere: no name of a removed file is left anywhere.
TEST_P(MountInodes, ProgramsSharingADatabaseLeaveNoHiddenNames) {
  const auto images = format();
  const auto mounted = mount_pool(images);
  const ProgramResult run = sh(
      "cd \"$M\"; sqlite3 db 'create table t(x)'\n"
      "for i in $(seq 1 300); do echo \"insert into t values($i);\" | sqlite3 -cmd '.timeout 600000' db & done\n"
      "wait\n"
      "sqlite3 db 'select count(*) from t; pragma integrity_check'\n"
      "find . | sort | tr '\\n' ' '\n");
  EXPECT_TRUE(testing::printed(run, "300\nok\n. ./db "));
  EXPECT_TRUE(stops_clean(*mounted, images));
}

// A file removed while open: its name and its folder go at once, no listing
// ever shows it, its handle keeps reading, writing and telling its status,
// and its space is free once it is closed.
TEST_P(MountInodes, AFileRemovedWhileOpenLeavesNoTraceAndFreesItsSpaceAtItsClose) {
  const auto images = format();
  const auto mounted = mount_pool(images);
  const fs::path m = folder();
  fs::create_directory(m / "d");
  const std::uint64_t free_before = free_blocks(m);
  const int fd = ::open((m / "d" / "f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(8 << 20, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const ino_t inode = st.st_ino;

  ASSERT_EQ(::unlink((m / "d" / "f").c_str()), 0);
  EXPECT_EQ(::rmdir((m / "d").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(data.size())), 3);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size() + 3));
  EXPECT_EQ(st.st_nlink, 0u);
  char tail[3] = {};
  EXPECT_EQ(::pread(fd, tail, 3, static_cast<off_t>(data.size())), 3);
  EXPECT_EQ(std::string(tail, 3), "end");
  const ProgramResult listed = sh("ls -a \"$M\" | tr '\\n' ' '; ls \"$M\"/.teskar-removed-* 2>/dev/null | wc -l");
  EXPECT_EQ(listed.out, ". .. 0\n");
  std::ofstream(m / "f") << "a new file";  // names are free at once

  EXPECT_EQ(::close(fd), 0);
  // The kernel sends the release after close has returned.
  testing::wait_until([&] { return free_blocks(m) + 16 >= free_before; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(50));
  EXPECT_GE(free_blocks(m) + 16, free_before);
  EXPECT_EQ(read_file(m / "f"), "a new file");
  EXPECT_TRUE(stops_clean(*mounted, images));
}

// A file read (so that the kernel caches it), changed through another
// handle or by name, and read again: the new bytes every time.
TEST_P(MountInodes, ReadsSeeEveryChangeMadeThroughTheMount) {
  const auto images = format();
  const auto mounted = mount_pool(images);
  const fs::path file = folder() / "f";
  std::string expected(3 * kDirectBlock, 'a');
  std::ofstream(file) << expected;
  ASSERT_EQ(read_file(file), expected);

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"write through another handle",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY);
         EXPECT_EQ(::pwrite(fd, "bbbb", 4, 100), 4);
         ::close(fd);
         expected.replace(100, 4, "bbbb");
       }},
      {"direct write",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_DIRECT);
         void* block = std::aligned_alloc(kDirectBlock, kDirectBlock);
         std::memset(block, 'c', kDirectBlock);
         EXPECT_EQ(::pwrite(fd, block, kDirectBlock, kDirectBlock), static_cast<ssize_t>(kDirectBlock));
         std::free(block);
         ::close(fd);
         expected.replace(kDirectBlock, kDirectBlock, std::string(kDirectBlock, 'c'));
       }},
      {"truncate",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY);
         EXPECT_EQ(::ftruncate(fd, 5000), 0);
         ::close(fd);
         expected.resize(5000);
       }},
      {"rename over it",
       [&] {
         std::ofstream(folder() / "g") << "replacement";
         fs::rename(folder() / "g", file);
         expected = "replacement";
       }},
  };
  for (const Change& change : changes) {
    const int held = ::open(file.c_str(), O_RDONLY);  // a reader that stays open
    ASSERT_EQ(read_file(file), expected) << change.name;
    change.make();
    EXPECT_EQ(read_file(file), expected) << change.name;
    EXPECT_EQ(read_file(file, O_DIRECT), expected) << change.name;
    EXPECT_EQ(read_file(file), expected) << change.name;
    ::close(held);
  }
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
}

// Folders count their links as on Linux file systems; an open folder that
// a rename replaced tells that it has none left.
TEST_P(MountInodes, FoldersCountLinksAndAReplacedOpenFolderHasNone) {
  const auto images = format();
  const auto mounted = mount_pool(images);
  const fs::path m = folder();
  fs::create_directories(m / "a" / "b");
  fs::create_directories(m / "a" / "c");
  std::ofstream(m / "a" / "file") << "x";
  fs::create_directory(m / "e");
  struct stat st {};
  ASSERT_EQ(::stat((m / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 4u);
  fs::rename(m / "a" / "c", m / "e" / "c");
  ASSERT_EQ(::stat((m / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
  ASSERT_EQ(::stat((m / "e").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);

  const int held = ::open((m / "e" / "c").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  fs::create_directory(m / "new");
  ASSERT_EQ(::rename((m / "new").c_str(), (m / "e" / "c").c_str()), 0);
  ASSERT_EQ(::fstat(held, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(held);
  EXPECT_TRUE(stops_clean(*mounted, images));
}

// What the kernel writes back of removed files (their times, with the
// writeback cache) never makes a sync fail.
TEST_P(MountInodes, SyncSucceedsAfterFilesWereRemoved) {
  const auto images = format();
  const auto mounted = mount_pool(images);
  const ProgramResult run = sh(
      "cd \"$M\"; echo > x; rm x; sync -f .\n"
      "mkdir src; for i in 1 2 3 4 5; do mkdir src/$i; echo $i > src/$i/f; done\n"
      "tar cf \"$W/t.tar\" src; rm -r src; tar xf \"$W/t.tar\"; sync -f .\n"
      "rm -r src; sync -f .; ls -A | wc -l\n");
  EXPECT_TRUE(testing::printed(run, "0\n"));
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
}

// The times a program sees before an unmount are those it sees after the
// remount, also for times the pool cannot store (clamped to its range).
// With the writeback cache the kernel keeps a file's times itself; the
// change time it gives a file it renames is not stored (a commit for every
// rename), so a renamed file is left out there.
TEST_P(MountInodes, TimesAreTheSameAfterARemount) {
  const auto images = format();
  auto mounted = mount_pool(images);
  const char* stat_times = "stat -c '%n %X %Y %Z %x %y %z' \"$M\"/*";
  const ProgramResult before = sh(
      "cd \"$M\"; echo one > written; sleep 0.01; echo two >> written\n"
      "echo x > touched; touch -d '2001-02-03 04:05:06.123456789' touched\n"
      "mkdir folder; touch -d '1200-01-01' folder\n" +
      std::string(writeback() ? "" : "echo y > moved; mv moved renamed\n") + stat_times);
  ASSERT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  mounted = mount_pool(images);
  const ProgramResult after = sh(stat_times);
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
}

INSTANTIATE_TEST_SUITE_P(Modes, MountInodes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Writeback" : "Default";
                         });

}  // namespace
}  // namespace teskar
