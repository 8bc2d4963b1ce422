// What everyday file operations cost through a mount: the FUSE requests the
// kernel sends (libfuse prints them under TESKAR_TEST_FUSE_DEBUG=1) and the
// durable flushes they lead to (TESKAR_TEST_V4_TRACE_IO=1), both read from
// teskar-mount's standard error. On a two-member pool a commit is one flush
// per member and a write's data one flush more, so the flush counts below
// name exactly which commits an operation makes.
//
// These tests need /dev/fuse (tests/support/mounted_pool_test.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mounted_pool_test.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::MountProcess;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::size_t requests(const std::string& log, const std::string& name) {
  return count_of(log, "opcode: " + name + " (");
}

std::size_t flushes(const std::string& log) { return count_of(log, " sync "); }

// Creates `path`, writes 4 KiB and closes it, as a program saving a small
// file does.
void write_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string block(4096, 'x');
  EXPECT_EQ(::write(fd, block.data(), block.size()), 4096);
  EXPECT_EQ(::close(fd), 0);
}

// What tar x does with each file it unpacks: create, write, set the
// modification time, owner and mode through the handle, close.
void unpack_like_tar(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string text(470, 't');
  EXPECT_EQ(::write(fd, text.data(), text.size()), 470);
  const timespec times[2] = {{0, UTIME_OMIT}, {1788809622, 0}};
  EXPECT_EQ(::futimens(fd, times), 0);
  EXPECT_EQ(::fchown(fd, ::getuid(), ::getgid()), 0);
  EXPECT_EQ(::fchmod(fd, 0644), 0);
  EXPECT_EQ(::close(fd), 0);
}

// A chmod and a utimensat that ask for what the file already has.
void repeat_mode_and_times(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(::chmod(path.c_str(), st.st_mode & 07777), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Case {
  const char* name;
  bool writeback;
  std::function<void(const fs::path&)> act;  // on the mount's folder
  std::size_t flushes;                        // durable flushes it costs
  std::vector<const char*> absent;            // requests it must not cause
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MountRequestCost : public testing::MountedPoolTest<::testing::TestWithParam<Case>> {
 protected:
  // A fresh pool mounted (with the writeback cache when asked), printing
  // its requests and durable flushes.
  std::unique_ptr<MountProcess> mount_traced(bool writeback) {
    const auto images = format();
    ::setenv("TESKAR_TEST_FUSE_DEBUG", "1", 1);
    ::setenv("TESKAR_TEST_V4_TRACE_IO", "1", 1);
    auto process = writeback ? mount(images, {"-o", "writeback"}) : mount(images);
    ::unsetenv("TESKAR_TEST_FUSE_DEBUG");
    ::unsetenv("TESKAR_TEST_V4_TRACE_IO");
    return process;
  }

  // The log once every opened handle has been released (the kernel sends
  // releases after close has returned).
  static std::string settled_log(MountProcess& process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log = process.err();
    while (requests(log, "RELEASE") < requests(log, "CREATE") + requests(log, "OPEN") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = process.err();
    }
    return log;
  }
};

TEST_P(MountRequestCost, CostsOnlyTheCommitsItNeeds) {
  const Case& c = GetParam();
  auto mounted = mount_traced(c.writeback);
  ASSERT_TRUE(mounted->running());
  // Warm-up: the kernel learns on the first write that the pool keeps no
  // extended attributes, and files to rename or remove exist.
  for (const char* name : {"first", "old", "gone", "same"}) write_small_file(folder() / name);
  const std::string before = settled_log(*mounted);
  c.act(folder());
  const std::string log = settled_log(*mounted).substr(before.size());
  EXPECT_EQ(flushes(log), c.flushes) << log;
  for (const char* request : c.absent) EXPECT_EQ(requests(log, request), 0u) << request << "\n" << log;
  EXPECT_EQ(mounted->stop(), 0) << mounted->err();
}

// A file read again, unchanged, comes from the kernel's cache; once it
// changes, it is read from the pool again.
TEST_F(MountRequestCost, AnUnchangedFileReadAgainComesFromTheCache) {
  auto mounted = mount_traced(false);
  ASSERT_TRUE(mounted->running());
  const fs::path file = folder() / "read";
  write_small_file(file);
  const auto read_all = [&] { return testing::read_text(file); };
  EXPECT_EQ(read_all(), std::string(4096, 'x'));
  const std::string before = settled_log(*mounted);
  // The first of these may still read: libfuse learns the file's size and
  // time after the write only at the open before.
  for (int round = 0; round < 4; ++round) EXPECT_EQ(read_all(), std::string(4096, 'x'));
  const std::string reads = settled_log(*mounted).substr(before.size());
  EXPECT_LE(requests(reads, "READ"), 1u) << reads;

  std::ofstream(file, std::ios::app) << "more";
  const std::string changed = settled_log(*mounted);
  EXPECT_EQ(read_all(), std::string(4096, 'x') + "more");
  EXPECT_GE(requests(settled_log(*mounted).substr(changed.size()), "READ"), 1u);
  EXPECT_EQ(mounted->stop(), 0) << mounted->err();
}

const Case kCases[] = {
    // One commit to create, the data's flush and one commit to write.
    {"SmallFile", false, [](const fs::path& f) { write_small_file(f / "new"); }, 5, {"GETXATTR", "SETATTR"}},
    // tar also sets the time (a commit); its chown and chmod change nothing.
    {"UnpackedByTar", false, [](const fs::path& f) { unpack_like_tar(f / "unpacked"); }, 7, {"GETXATTR"}},
    {"RepeatedModeAndTimes", false, [](const fs::path& f) { repeat_mode_and_times(f / "same"); }, 0, {}},
    // With the cache the kernel sends the modification time of the write
    // call as a request of its own at close: one commit more.
    {"SmallFileWriteback", true, [](const fs::path& f) { write_small_file(f / "new"); }, 7, {"GETXATTR"}},
    {"UnpackedByTarWriteback", true, [](const fs::path& f) { unpack_like_tar(f / "unpacked"); }, 9, {"GETXATTR"}},
    // The kernel's time update after a rename or a removal changes nothing.
    {"RenameWriteback", true, [](const fs::path& f) { fs::rename(f / "old", f / "renamed"); }, 2, {}},
    {"RemoveWriteback", true, [](const fs::path& f) { fs::remove(f / "gone"); }, 2, {}},
    {"RepeatedModeAndTimesWriteback", true, [](const fs::path& f) { repeat_mode_and_times(f / "same"); }, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Operations, MountRequestCost, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace teskar
