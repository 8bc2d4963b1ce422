// A mounted pool as Linux programs use it: files that stay usable after
// they are removed while open, scripts and compilers, du, df and ls, change
// times, unmounting from outside and after a crash, long names and a full
// file system under the members. Every test has its own drive root and
// takes its mounts down whether it passes or not.
//
// These tests need /dev/fuse. Outside CI a machine without it skips them
// with a message; in CI (the CI variable set) they fail. The tests that
// mount a small tmpfs or run as another user also need root, and are skipped
// without it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/mounted_files.h"
#include "tests/support/mounted_pool_test.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

// A tmpfs of `mebibytes` on `folder`, unmounted when it goes.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, int mebibytes) : folder_(folder) {
    fs::create_directories(folder_);
    const std::string options = "size=" + std::to_string(mebibytes) + "m";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

class MountPrograms : public testing::MountedPoolTest<> {};

TEST_F(MountPrograms, AFileRemovedWhileOpenKeepsWorkingUntilItsLastClose) {
  const auto images = format();
  const auto mounted = mount(images);
  const fs::path m = folder();

  // Removed by unlink: written, read and fstat'ed afterwards; its name is
  // free at once.
  const int fd = ::open((m / "scratch").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_EQ(::unlink((m / "scratch").c_str()), 0);
  EXPECT_FALSE(fs::exists(m / "scratch"));
  EXPECT_EQ(::write(fd, "def", 3), 3);
  EXPECT_EQ(testing::read_from_start(fd, 64), "abcdef");
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 6);
  std::ofstream(m / "scratch") << "new";
  EXPECT_EQ(testing::read_text(m / "scratch"), "new");
  EXPECT_EQ(testing::read_from_start(fd, 64), "abcdef");
  EXPECT_EQ(::close(fd), 0);

  // Replaced by a rename: the old file stays readable through its handle.
  std::ofstream(m / "old") << "old contents";
  const int held = ::open((m / "old").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  std::ofstream(m / "new") << "new contents";
  ASSERT_EQ(::rename((m / "new").c_str(), (m / "old").c_str()), 0);
  EXPECT_EQ(testing::read_from_start(held, 64), "old contents");
  EXPECT_EQ(testing::read_text(m / "old"), "new contents");
  EXPECT_EQ(::close(held), 0);

  // Scratch files as Python makes them; nothing is left once all are closed.
  const ProgramResult python = sh(
      "python3 -c 'import tempfile, os, sys\n"
      "f = tempfile.TemporaryFile(dir=sys.argv[1])\n"
      "f.write(b\"x\" * 100000); f.seek(0); print(len(f.read()), os.fstat(f.fileno()).st_size); f.close()' \"$M\"\n"
      "ls -A \"$M\" | sort | tr '\\n' ' '\n");
  EXPECT_TRUE(testing::printed(python, "100000 100000\nold scratch "));
  EXPECT_TRUE(stops_clean(*mounted, images));
}

TEST_F(MountPrograms, AKilledMountsHiddenFilesAndDeadMountAreGoneAtTheNextMount) {
  const auto images = format();
  auto mounted = mount(images);
  const fs::path m = folder();
  fs::create_directory(m / "d");
  const std::uint64_t free_before = testing::free_blocks(m);
  const int fd = ::open((m / "d" / "held").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(8 << 20, 'x');
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::unlink((m / "d" / "held").c_str()), 0);
  EXPECT_EQ(mounted->stop(SIGKILL), 128 + SIGKILL);
  ::close(fd);
  EXPECT_TRUE(testing::is_mount_point(m));  // dead: nobody serves it
  EXPECT_EQ(check_status(images), "status: CLEAN");  // what it left is only a file

  mounted.reset();
  mounted = mount(images);  // the same letter, without anyone's help
  const ProgramResult listed = sh("ls -A \"$M\" \"$M/d\"; grep -c \" $M \" /proc/self/mountinfo");
  EXPECT_TRUE(testing::printed(listed, folder().string() + ":\nd\n\n" + folder().string() + "/d:\n1\n"));
  EXPECT_GE(testing::free_blocks(m) + 16, free_before);  // deleted, not only hidden
  EXPECT_TRUE(stops_clean(*mounted, images));
}

TEST_F(MountPrograms, ScriptsAndProgramsBuiltOnThePoolRun) {
  const auto images = format();
  const auto mounted = mount(images);
  const ProgramResult built = sh(
      "cd \"$M\"\n"
      "printf '#!/bin/sh\\necho script ran\\n' > s.sh; chmod +x s.sh; ./s.sh; stat -c %a s.sh\n"
      "printf '#include <stdio.h>\\nint main(void) { puts(\"program ran\"); return 0; }\\n' > p.c\n"
      "cc -o p p.c; ./p\n"
      "mkdir gen; cd gen\n"
      "printf '#!/bin/sh\\necho \"#define GREETING \\\\\"generated\\\\\"\" > \"$1\"\\n' > gen.sh; chmod +x gen.sh\n"
      "printf '#include <stdio.h>\\n#include \"g.h\"\\nint main(void) { puts(GREETING); return 0; }\\n' > main.c\n"
      "printf 'main: main.c g.h\\n\\tcc -o main main.c\\ng.h: gen.sh\\n\\t./gen.sh g.h\\n' > Makefile\n"
      "make -s; ./main\n");
  EXPECT_TRUE(testing::printed(built, "script ran\n755\nprogram ran\ngenerated\n"));
}

TEST_F(MountPrograms, DuDfLsAndChangeTimesTellTheTruth) {
  const auto images = format();
  const auto mounted = mount(images);
  const ProgramResult sizes = sh(
      "cd \"$M\"\n"
      "truncate -s 1G sparse; printf x | dd of=sparse bs=1 seek=5000000 conv=notrunc 2>/dev/null\n"
      "du -k sparse | cut -f1; stat -c %s sparse\n"
      "ls -a | head -2\n"
      "avail() { df -k --output=avail . | tail -1; }\n"
      "empty=$(avail); dd if=/dev/zero of=big bs=1M count=100 2>/dev/null; full=$(avail)\n"
      "test $((empty - full)) -ge 102400 && echo df-counts-the-file\n"
      "rm big; test $(avail) -eq $empty && echo df-returns-the-space\n");
  EXPECT_TRUE(testing::printed(sizes, "4\n1073741824\n.\n..\ndf-counts-the-file\ndf-returns-the-space\n"));

  // touch -d sets the other times but moves the change time to now; a chmod
  // that changes the read-only attribute moves it again, one that changes
  // nothing the pool keeps leaves it (and commits nothing).
  const ProgramResult times = sh(
      "cd \"$M\"; echo t > t\n"
      "touch -d '2001-02-03 04:05:06 UTC' t; stat -c '%Y %X' t\n"
      "c1=$(stat -c %.9Z t); test \"${c1%.*}\" -gt 981173106 && echo ctime-is-now\n"
      "chmod a-w t; c2=$(stat -c %.9Z t); expr \"$c2\" '>' \"$c1\" >/dev/null && echo chmod-moves-ctime\n"
      "chmod a-w t; c3=$(stat -c %.9Z t); test \"$c3\" = \"$c2\" && echo kept\n"
      "stat -c '%a %Y' t\n");
  EXPECT_TRUE(testing::printed(times, "981173106 981173106\nctime-is-now\nchmod-moves-ctime\nkept\n555 981173106\n"));
}

TEST_F(MountPrograms, UnmountingFromOutsideEndsTheMountCleanly) {
  const auto images = format();
  const std::vector<std::vector<std::string>> commands = {{"/bin/umount"}, {"/usr/bin/fusermount3", "-u"}};
  for (const auto& command : commands) {
    const auto mounted = mount(images);
    ASSERT_EQ(sh("echo kept > \"$M/f\"").exit_code, 0);
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.push_back(folder().string());
    const ProgramResult unmounted = testing::run_program(command[0], args);
    EXPECT_EQ(unmounted.exit_code, 0) << command[0] << ": " << unmounted.err;
    EXPECT_EQ(mounted->wait_for_end(), 0) << command[0] << ": " << mounted->err();
    EXPECT_EQ(mounted->err(), "") << command[0];
    EXPECT_FALSE(testing::is_mount_point(folder())) << command[0];
    EXPECT_EQ(check_status(images), "status: CLEAN") << command[0];
  }
}

TEST_F(MountPrograms, AStopWithFilesStillOpenClosesThemBeforeThePool) {
  const auto images = format();
  auto mounted = mount(images);
  const int fd = ::open((folder() / "open").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "abc", 3), 3);
  const int removed = ::open((folder() / "removed").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(removed, 0);
  ASSERT_EQ(::unlink((folder() / "removed").c_str()), 0);
  // The sanitizers' leak check fails the process for any handle left.
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  EXPECT_EQ(mounted->err(), "");
  ::close(fd);
  ::close(removed);
  EXPECT_EQ(check_status(images), "status: CLEAN");
  mounted.reset();
  mounted = mount(images);
  EXPECT_EQ(testing::read_text(folder() / "open"), "abc");
  EXPECT_EQ(sh("ls -A \"$M\"").out, "open\n");
}

TEST_F(MountPrograms, LongNamesAreTooLong) {
  const auto images = format();
  const auto mounted = mount(images);
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  std::ofstream(folder() / longest) << "fits";
  EXPECT_EQ(testing::read_text(folder() / longest), "fits");
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::string path = (folder() / too_long).string();
  const std::string existing = (folder() / longest).string();
  const Case cases[] = {
      {"create", [&] { return ::open(path.c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"stat", [&] { struct stat st; return ::stat(path.c_str(), &st); }},
      {"mkdir", [&] { return ::mkdir(path.c_str(), 0755); }},
      {"rename", [&] { return ::rename(existing.c_str(), path.c_str()); }},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, ENAMETOOLONG) << c.what;
  }
}

// Extended attributes and fallocate are not kept: every call says so, the
// first and every later one alike, and the file stays as it was.
TEST_F(MountPrograms, ExtendedAttributesAndFallocateAreNotSupported) {
  const auto images = format();
  const auto mounted = mount(images);
  const std::string path = (folder() / "plain").string();
  std::ofstream(path) << "kept";
  char value[16];
  const std::function<long()> calls[] = {
      [&] { return ::setxattr(path.c_str(), "user.note", "x", 1, 0); },
      [&] { return ::getxattr(path.c_str(), "user.note", value, sizeof value); },
      [&] { return ::listxattr(path.c_str(), value, sizeof value); },
      [&] { return ::removexattr(path.c_str(), "user.note"); },
      [&] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        const long result = ::fallocate(fd, 0, 0, 8192);
        const int error = errno;
        ::close(fd);
        errno = error;
        return result;
      },
  };
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      errno = 0;
      EXPECT_EQ(calls[i](), -1) << "call " << i << " round " << round;
      EXPECT_EQ(errno, EOPNOTSUPP) << "call " << i << " round " << round;
    }
  }
  EXPECT_EQ(testing::read_text(path), "kept");
}

TEST_F(MountPrograms, AFullFileSystemUnderTheMembersGivesNoSpaceAndKeepsThePoolClean) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const SmallFileSystem small(dir / "small", 48);
  ASSERT_TRUE(small.mounted());
  const auto images = format({.where = dir / "small"});
  const auto mounted = mount(images);
  const ProgramResult filled = sh(
      "head -c 5000000 /dev/urandom > early; cp early \"$M/early\"\n"
      "if dd if=/dev/zero of=\"$M/fill\" bs=1M count=100 2>dd.err; then echo filled; fi\n"
      "grep -o 'No space left on device' dd.err; cmp early \"$M/early\" && echo early-intact\n");
  EXPECT_TRUE(testing::printed(filled, "No space left on device\nearly-intact\n"));
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  const std::string log = mounted->err();
  EXPECT_NE(log.find("teskar: member image write failed: " + (dir / "small").string()), std::string::npos) << log;
  EXPECT_NE(log.find("(system error 28: No space left on device)"), std::string::npos) << log;
  EXPECT_EQ(check_status(images), "status: CLEAN");
}

TEST_F(MountPrograms, WithoutAccessToTheFuseDeviceTheUserLearnsWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  struct stat device;
  ASSERT_EQ(::stat("/dev/fuse", &device), 0);
  if ((device.st_mode & 0006) == 0006) GTEST_SKIP() << "/dev/fuse is open to everyone here";
  // A folder the other user owns, with a pool in it.
  const fs::path own = dir / "nobody";
  fs::create_directory(own);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  const auto images = format({.where = own});
  for (const std::string& image : images) ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
  const ProgramResult refused = testing::run_program(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", TESKAR_MOUNT_PROGRAM, "P:", images[0],
                           images[1]},
      {{"TESKAR_DRIVE_ROOT", (own / "drives").string()}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "teskar-mount: FUSE library or device is unavailable (system error 13: Permission denied)\n");
}

}  // namespace
}  // namespace teskar
