// A pool mounted with "-o writeback", where the kernel holds written pages
// and hands them over in large requests: what programs read always matches
// what they wrote, and what was fsync'ed, msync'ed or closed is in the pool
// after a kill or an unmount. Every test has its own drive root and takes
// its mounts down whether it passes or not.
//
// These tests need /dev/fuse (tests/support/mounted_pool_test.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mounted_pool_test.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::MountProcess;

std::string pread_all(int fd, std::size_t size) {
  std::string text(size + 1, '\0');  // one byte more: nothing may follow the end
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

std::string file_contents(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<cannot open>";
  struct stat st {};
  ::fstat(fd, &st);
  std::string text = pread_all(fd, static_cast<std::size_t>(st.st_size));
  ::close(fd);
  return text;
}

class MountWriteback : public testing::MountedPoolTest<> {
 protected:
  // teskar-mount -o `options` (none when empty).
  std::unique_ptr<MountProcess> mount_with_options(const std::vector<std::string>& images, const std::string& options) {
    if (options.empty()) return mount(images);
    return mount(images, {"-o", options});
  }
};

// Random writes, truncates, reads and size checks through two handles of
// one file (one of them O_APPEND), each compared with a model of the file;
// then the closed file compared again after an unmount and a mount without
// the cache.
TEST_F(MountWriteback, TwoHandlesMatchAModelOfTheFileAndItsSizeBeforeAndAfterARemount) {
  const auto images = format();
  auto mounted = mount(images, {"-o", "writeback"});
  const fs::path file = folder() / "model";
  int fds[2] = {::open(file.c_str(), O_CREAT | O_RDWR, 0644), ::open(file.c_str(), O_RDWR)};
  const int appender = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  ASSERT_GE(appender, 0);

  std::mt19937 random(20261213);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::string model;
  constexpr std::size_t kSpan = 300 * 1024;
  for (int step = 0; step < 600; ++step) {
    const int fd = fds[below(2)];
    const std::size_t operation = below(10);
    if (operation < 5) {  // a write anywhere, also past the end (a hole)
      const std::size_t offset = below(kSpan), length = 1 + below(20000);
      std::string bytes(length, '\0');
      for (char& c : bytes) c = static_cast<char>('a' + below(26));
      ASSERT_EQ(::pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
      if (model.size() < offset + length) model.resize(offset + length, '\0');
      model.replace(offset, length, bytes);
    } else if (operation == 5) {  // an append through the O_APPEND handle
      const std::string bytes(1 + below(5000), static_cast<char>('A' + below(26)));
      ASSERT_EQ(::write(appender, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      model += bytes;
    } else if (operation == 6) {  // a truncate, shorter or longer
      const std::size_t size = below(kSpan);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      model.resize(size, '\0');
    } else if (operation == 7) {  // sizes as both handles and the name see them
      struct stat by_handle {}, by_name {};
      ASSERT_EQ(::fstat(fd, &by_handle), 0);
      ASSERT_EQ(::stat(file.c_str(), &by_name), 0);
      ASSERT_EQ(static_cast<std::size_t>(by_handle.st_size), model.size()) << "step " << step;
      ASSERT_EQ(static_cast<std::size_t>(by_name.st_size), model.size()) << "step " << step;
    } else if (operation == 8) {
      ASSERT_EQ(::fsync(fd), 0);
    } else {  // a read of a random range, also across the end
      const std::size_t offset = below(kSpan), length = 1 + below(40000);
      std::string bytes(length, '\0');
      const ssize_t n = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
      const std::size_t expected = offset >= model.size() ? 0 : std::min(length, model.size() - offset);
      ASSERT_EQ(n, static_cast<ssize_t>(expected)) << "step " << step;
      if (expected != 0) {
        ASSERT_EQ(bytes.substr(0, expected), model.substr(offset, expected)) << "step " << step;
      }
    }
  }
  EXPECT_EQ(pread_all(fds[1], model.size()), model);
  for (int fd : {fds[0], fds[1], appender}) EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  EXPECT_EQ(check_status(images, true), "status: CLEAN");

  mounted = mount(images);
  EXPECT_EQ(file_contents(file), model);
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
}

// Writes 100 KiB of "x" to `path` in 4 KiB writes, then runs `sync` (when
// given) on the handle. Returns the handle when `keep_open`, kClosed once
// closed, -1 on a failure.
constexpr int kClosed = -2;
constexpr std::size_t kWritten = 100 * 1024;

int write_file(const fs::path& path, int (*sync)(int), bool keep_open) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return -1;
  const std::string bytes(4096, 'x');
  bool ok = true;
  for (std::size_t done = 0; ok && done < kWritten; done += bytes.size()) {
    ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  ok = ok && (sync == nullptr || sync(fd) == 0);
  if (ok && keep_open) return fd;
  return ::close(fd) == 0 && ok ? kClosed : -1;
}

// Writes 100 KiB of "x" to `path` through a shared mapping, msync'ed when
// `msync_it`, then unmaps and closes it.
int write_mapped(const fs::path& path, bool msync_it) {
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (fd < 0) return -1;
  void* map = ::ftruncate(fd, kWritten) == 0
                  ? ::mmap(nullptr, kWritten, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  bool ok = map != MAP_FAILED;
  if (ok) {
    std::fill_n(static_cast<char*>(map), kWritten, 'x');
    ok = !msync_it || ::msync(map, kWritten, MS_SYNC) == 0;
    ok = ::munmap(map, kWritten) == 0 && ok;
  }
  return ::close(fd) == 0 && ok ? kClosed : -1;
}

// What each way of ending a mount keeps: with writeback, data made durable
// (fsync, fdatasync, msync, close, munmap and close) is in the pool after a
// kill of the mount, and after a stop or an unmount from outside everything
// written is, closed or not; without it, every write returned is, and
// mapped pages are at msync or at munmap and close.
TEST_F(MountWriteback, DataMadeDurableOrUnmountedIsInThePoolAtTheNextMount) {
  struct Case {
    std::string name;
    int signal;  // how the mount ends: SIGKILL, SIGINT, or 0 for umount
    std::function<int(const fs::path&)> write;
    std::string options = "writeback";
  };
  const Case cases[] = {
      {"fsync", SIGKILL, [](const fs::path& p) { return write_file(p, ::fsync, true); }},
      {"fdatasync", SIGKILL, [](const fs::path& p) { return write_file(p, ::fdatasync, true); }},
      {"close", SIGKILL, [](const fs::path& p) { return write_file(p, nullptr, false); }},
      {"msync", SIGKILL, [](const fs::path& p) { return write_mapped(p, true); }},
      {"munmap and close", SIGKILL, [](const fs::path& p) { return write_mapped(p, false); }},
      {"stop, still open", SIGINT, [](const fs::path& p) { return write_file(p, nullptr, true); }},
      {"stop, closed", SIGINT, [](const fs::path& p) { return write_file(p, nullptr, false); }},
      {"umount, closed", 0, [](const fs::path& p) { return write_file(p, nullptr, false); }},
      {"msync, without writeback", SIGKILL, [](const fs::path& p) { return write_mapped(p, true); }, ""},
      {"munmap and close, without writeback", SIGKILL, [](const fs::path& p) { return write_mapped(p, false); }, ""},
      {"written, without writeback", SIGKILL, [](const fs::path& p) { return write_file(p, nullptr, true); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* image : {"m0.img", "m1.img"}) fs::remove(dir / image);
    const auto images = format();
    auto mounted = mount_with_options(images, c.options);
    const int handle = c.write(folder() / "f");
    ASSERT_NE(handle, -1);
    if (c.signal == 0) {
      EXPECT_EQ(testing::run_program("/bin/umount", {folder().string()}).exit_code, 0);
      EXPECT_EQ(mounted->wait_for_end(), 0) << mounted->err();
    } else {
      EXPECT_EQ(mounted->stop(c.signal), c.signal == SIGKILL ? 128 + SIGKILL : 0) << mounted->err();
    }
    if (handle >= 0) ::close(handle);
    EXPECT_EQ(check_status(images, true), "status: CLEAN");
    mounted = mount(images);  // also detaches the dead mount a kill left
    EXPECT_EQ(file_contents(folder() / "f"), std::string(kWritten, 'x'));
    EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  }
}

}  // namespace
}  // namespace teskar
