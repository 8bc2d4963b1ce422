// teskar-format and teskar-mount over raw GPT partitions of loop disks, run
// as a user runs them. Every test has its own drive root and drive letter.
//
// These tests need root, loop devices and /dev/fuse. Outside CI a machine
// without them skips them with a message; in CI (the CI variable set) they
// fail.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/support/fuse_device.h"
#include "tests/support/loop_disks.h"
#include "tests/support/mount_process.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::LoopDisk;
using testing::LoopDisks;
using testing::MountProcess;
using testing::ProgramResult;

// Partition layout handed to LoopDisks::add: a single 280 MiB partition starting at 1 MiB, typed
// 0700, the basic-data type the format errors below refer to.
const std::vector<std::string> one_member = {"-n", "1:1M:+280M", "-t", "1:0700"};
// The same first partition plus a second 280 MiB one, so one disk carries two basic-data
// partitions; that is enough for two v3 members and makes a v2 member on this disk fail.
const std::vector<std::string> two_members = {"-n", "1:1M:+280M", "-t", "1:0700", "-n", "2:0:+280M", "-t", "2:0700"};
// What teskar-format prints to standard error, with exit code 2, when the member arguments have
// the wrong count or shape.
const std::string usage =
    "Usage: teskar-format <size-MiB> <member.img> <member.img> [up to 16 members]\n"
    "   or: teskar-format --sized <size-MiB> <member.img> [repeat 2..16 times]\n";

// A v3 member is three arguments: the partition's by-partuuid path, the disk GUID and the
// partition GUID; at() throws if the disk has no partition at `index`.
std::vector<std::string> triple(const LoopDisk& disk, int index) {
  return {disk.partitions.at(index).by_partuuid(), disk.guid, disk.partitions.at(index).guid};
}

// A v2 member is two arguments: the disk's first partition's path and the disk GUID.
std::vector<std::string> pair(const LoopDisk& disk) { return {disk.partitions.at(0).by_partuuid(), disk.guid}; }

// Concatenates the argument groups in the order given, e.g. {"--raw"}, pair(a), pair(b) gives five
// strings.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The super options of the mount on `folder` (the last field of its line).
std::string super_options(const fs::path& folder) {
  // In mountinfo the mount point is a field with a space on each side, and the kernel shows it
  // resolved, so the folder is canonicalized before the search; a folder that is not mounted
  // yields an empty string.
  const std::string table = testing::read_text("/proc/self/mountinfo");
  const std::string point = " " + fs::weakly_canonical(folder).string() + " ";
  const std::size_t at = table.find(point);
  if (at == std::string::npos) return {};
  // On the last line `end` is npos and substr takes the rest of the table.
  const std::size_t end = table.find('\n', at);
  const std::string line = table.substr(at, end - at);
  return line.substr(line.rfind(' ') + 1);
}

class RawTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // These skip or fail the test before any loop disk or mount is made.
    TESKAR_REQUIRE_LOOP_DISKS();
    TESKAR_REQUIRE_FUSE();
  }

  ProgramResult format(const std::vector<std::string>& args) {
    return testing::run_program(TESKAR_FORMAT_PROGRAM, args);
  }

  fs::path folder(char letter) const { return drives / std::string(1, letter); }

  // EXPECT rather than ASSERT, so a mount that never gets ready is still returned and the test
  // goes on to report its later failures.
  std::unique_ptr<MountProcess> mount(char letter, const std::vector<std::string>& args) {
    auto process = std::make_unique<MountProcess>(TESKAR_MOUNT_PROGRAM, args, drives, dir.path(), folder(letter));
    EXPECT_TRUE(process->wait_until_ready()) << process->err();
    return process;
  }

  // set -e makes the exit code that of the first failing command; the source copies live in $W,
  // and LC_ALL=C keeps tool messages and ls order fixed.
  ProgramResult sh(char letter, const std::string& script) {
    return testing::run_program("/bin/sh", {"-c", "set -e; cd \"$W\"; " + script},
                                {{"M", folder(letter).string()}, {"W", dir.path().string()}, {"LC_ALL", "C"}});
  }

  // Copies files in, unmounts, mounts again with `again` and compares every
  // byte; the mount is visible to every user.
  void round_trip(char letter, const std::vector<std::string>& first, const std::vector<std::string>& again) {
    auto mounted = mount(letter, first);
    EXPECT_NE(super_options(folder(letter)).find("allow_other"), std::string::npos);
    // 9437187 bytes is 9 MiB plus 3, so the big file ends in a partial piece.
    const ProgramResult written = sh(letter,
                                     "head -c 9437187 /dev/urandom > big.src; echo small > small.src\n"
                                     "cp big.src \"$M/big\"; cp small.src \"$M/small\"\n"
                                     "cmp big.src \"$M/big\"; cmp small.src \"$M/small\"\n");
    EXPECT_EQ(written.exit_code, 0) << written.err;
    EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
    EXPECT_FALSE(testing::is_mount_point(folder(letter)));
    // The first process is destroyed before the second mounts on the same folder.
    mounted.reset();
    mounted = mount(letter, again);
    const ProgramResult read = sh(letter, "ls \"$M\"; cmp big.src \"$M/big\"; cmp small.src \"$M/small\"\n");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "big\nsmall\n");
    EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  }

  // `drives` is built from `dir`, so `dir` must stay declared before it.
  teskar::testing::TempDir dir;
  const fs::path drives = dir / "drives";
  LoopDisks disks;
};

// Disk a gives two members and disk b one; the remount lists the members in another order and must
// still find every file.
TEST_F(RawTool, V3PoolOverThreePartitionsOfTwoDisksKeepsItsFiles) {
  const LoopDisk& a = disks.add(600, two_members);
  const LoopDisk& b = disks.add(300, one_member);
  const ProgramResult formatted = format(join({{"--raw-v3"}, triple(a, 0), triple(b, 0), triple(a, 1)}));
  EXPECT_EQ(formatted.exit_code, 0) << formatted.err;
  EXPECT_EQ(formatted.out, "Created 3 pool members on raw partitions.\n");
  round_trip('R', join({{"--raw-v3", "R:"}, triple(a, 0), triple(b, 0), triple(a, 1)}),
             join({{"--raw-v3", "R:"}, triple(a, 1), triple(a, 0), triple(b, 0)}));
}

// Here the drive letter comes after the members, where the v3 test puts it first.
TEST_F(RawTool, V2PoolOverTwoDisksKeepsItsFiles) {
  const LoopDisk& a = disks.add(300, one_member);
  const LoopDisk& b = disks.add(300, one_member);
  const ProgramResult formatted = format(join({{"--raw"}, pair(a), pair(b)}));
  EXPECT_EQ(formatted.exit_code, 0) << formatted.err;
  EXPECT_EQ(formatted.out, "Created 2 pool members on raw partitions.\n");
  round_trip('S', join({{"--raw"}, pair(a), pair(b), {"S:"}}), join({{"--raw"}, pair(b), pair(a), {"S:"}}));
}

// Count errors exit 2 with the usage text; refused members exit 1 with a "Format failed" line.
// Disk b's 40 MiB partition is the one below 256 MiB.
TEST_F(RawTool, FormatRefusalsAndWrongCounts) {
  const LoopDisk& a = disks.add(600, two_members);
  const LoopDisk& b = disks.add(300, {"-n", "1:1M:+40M", "-t", "1:0700"});
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"one v3 member", join({{"--raw-v3"}, triple(a, 0)}), 2, usage},
      {"a v3 triple cut short", join({{"--raw-v3"}, triple(a, 0), triple(a, 1), {"x"}}), 2, usage},
      {"three v2 pairs", join({{"--raw"}, pair(a), pair(b), pair(b)}), 2, usage},
      {"v2 member on a disk with two basic-data partitions", join({{"--raw"}, pair(a), pair(b)}), 1,
       "Format failed: v2 raw member must be the disk's sole basic-data partition\n"},
      {"v3 member below 256 MiB", join({{"--raw-v3"}, triple(a, 0), triple(b, 0)}), 1,
       "Format failed: v3 raw member has invalid geometry\n"},
      {"a drive letter as a member", {"--raw-v3", "V:", a.guid, "x", "W:", b.guid, "y"}, 1,
       "Format failed: raw member must be an exact /dev/disk/by-partuuid/ path, not a drive letter or disk path\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = format(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // No case may print anything to standard output.
    EXPECT_EQ(r.out, "") << c.what;
  }
}

}  // namespace
}  // namespace teskar
