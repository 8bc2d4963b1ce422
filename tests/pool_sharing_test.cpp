// One pool, one writer: a mounted pool keeps every other opener out (a
// second mount, teskarctl, the checker, scrub) and keeps serving; members
// that are not regular files are refused at once by every tool; and each
// drive root is a drive table of its own.
//
// These tests need /dev/fuse (tests/support/mounted_pool_test.h).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/base/system_error.h"
#include "tests/support/managed_mount_guard.h"
#include "tests/support/mounted_pool_test.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

// A tool that waits for ever is a failure, not a hang: every run gets a
// time limit, and `timeout` ends it with exit code 124.
constexpr const char* kTimeLimitSeconds = "60";
constexpr int kTimedOut = 124;

const std::string kInUse = platform::system_error_suffix(EWOULDBLOCK);

class PoolSharing : public testing::MountedPoolTest<> {
 protected:
  // Runs `program` under the time limit with TESKAR_DRIVE_ROOT set to `root`.
  static ProgramResult run(const std::string& program, std::vector<std::string> args, const fs::path& root) {
    args.insert(args.begin(), {kTimeLimitSeconds, program});
    return testing::run_program("/usr/bin/timeout", args, {{"TESKAR_DRIVE_ROOT", root.string()}});
  }
};

TEST_F(PoolSharing, ASecondOpenerOfAMountedPoolIsRefusedAndTheFirstKeepsEverything) {
  const auto images = format({.prefix = "m"});
  auto first = mount(images, {}, 'V');
  std::ofstream(drives / "V" / "before") << "written before";

  const std::string mount_refusal = "cannot open member image: " + images[0] + kInUse;
  const ProgramResult second = run(TESKAR_MOUNT_PROGRAM, {"W:", images[0], images[1]}, drives);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "teskar-mount: " + mount_refusal + "\n");
  EXPECT_FALSE(testing::is_mount_point(drives / "W"));

  testing::ManagedMountGuard managed(drives / "U");
  const ProgramResult by_ctl = run(TESKARCTL_PROGRAM, {"mount", "U:", images[1]}, drives);
  managed.watch(by_ctl.out);
  EXPECT_EQ(by_ctl.exit_code, 1);
  EXPECT_NE(by_ctl.err.find(mount_refusal), std::string::npos) << by_ctl.err;
  EXPECT_TRUE(by_ctl.err.ends_with("teskarctl: teskar-mount exited before becoming ready (exit 1)\n")) << by_ctl.err;

  const ProgramResult check = run(TESKAR_CHECK_PROGRAM, {images[0], images[1]}, drives);
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("cannot open member exclusively (unmount it first): " + images[0] + kInUse),
            std::string::npos)
      << check.out;
  const ProgramResult scrub = run(TESKAR_SCRUB_PROGRAM, {images[0], images[1]}, drives);
  EXPECT_EQ(scrub.exit_code, 1);
  EXPECT_EQ(scrub.err, "status: ERROR\nreason: cannot open member image exclusively for scrub: " + images[0] + kInUse + "\n");

  // The first mount was never disturbed: it serves, and all it wrote survives.
  std::ofstream(drives / "V" / "after") << "written after";
  EXPECT_EQ(testing::read_text(drives / "V" / "before"), "written before");
  EXPECT_EQ(first->stop(SIGINT), 0);
  EXPECT_EQ(run(TESKAR_CHECK_PROGRAM, {images[0], images[1]}, drives).exit_code, 0);
  first = mount(images, {}, 'V');
  EXPECT_EQ(testing::read_text(drives / "V" / "before"), "written before");
  EXPECT_EQ(testing::read_text(drives / "V" / "after"), "written after");
  EXPECT_EQ(first->stop(SIGINT), 0);
}

TEST_F(PoolSharing, MembersThatAreNoRegularFilesAreRefusedAtOnceByEveryTool) {
  const auto images = format({.prefix = "m"});
  ASSERT_EQ(::mkfifo((dir / "fifo.img").c_str(), 0600), 0);  // a reader would wait for a writer for ever
  fs::create_directory(dir / "folder.img");
  std::ofstream(dir / "empty.img").flush();
  const struct {
    std::string member;
    bool regular;
  } kinds[] = {
      {(dir / "fifo.img").string(), false},
      {(dir / "folder.img").string(), false},
      {"/dev/null", false},
      {(dir / "empty.img").string(), true},
  };
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> leading;  // arguments before the two members
  } tools[] = {
      {"check", TESKAR_CHECK_PROGRAM, {}},
      {"repair", TESKAR_CHECK_PROGRAM, {"--repair-final-tail"}},
      {"scrub", TESKAR_SCRUB_PROGRAM, {}},
      {"mount", TESKAR_MOUNT_PROGRAM, {"K:"}},
  };
  for (const auto& kind : kinds) {
    for (const auto& tool : tools) {
      std::vector<std::string> args = tool.leading;
      args.push_back(kind.member);
      args.push_back(images[1]);
      const ProgramResult r = run(tool.program, args, drives);
      const std::string said = r.out + r.err;
      EXPECT_NE(r.exit_code, kTimedOut) << tool.name << " waited on " << kind.member;
      EXPECT_TRUE(r.exit_code >= 1 && r.exit_code <= 3) << tool.name << " " << kind.member << ": " << said;
      EXPECT_NE(said.find(kind.member), std::string::npos) << tool.name << ": " << said;
      if (!kind.regular) {
        EXPECT_NE(said.find("(not a regular file)"), std::string::npos) << tool.name << ": " << said;
      }
    }
    const ProgramResult discover = run(TESKARCTL_PROGRAM, {"discover", kind.member}, drives);
    EXPECT_EQ(discover.exit_code, 1) << kind.member;
    EXPECT_TRUE(discover.err.starts_with("teskarctl: seed is not a valid current v6 member image: " + kind.member))
        << discover.err;
  }
  EXPECT_FALSE(testing::is_mount_point(drives / "K"));
}

TEST_F(PoolSharing, EachDriveRootIsADriveTableOfItsOwn) {
  const auto first = format({.prefix = "m"});
  const auto second = format({.prefix = "n"});
  const fs::path root_a = dir / "root-a";
  const fs::path root_b = dir / "root-b";
  testing::ManagedMountGuard guard_a(root_a / "V");
  testing::ManagedMountGuard guard_b(root_b / "V");
  const ProgramResult mounted_a = run(TESKARCTL_PROGRAM, {"mount", "V:", first[0]}, root_a);
  guard_a.watch(mounted_a.out);
  ASSERT_EQ(mounted_a.exit_code, 0) << mounted_a.err;
  const ProgramResult mounted_b = run(TESKARCTL_PROGRAM, {"mount", "V:", second[0]}, root_b);
  guard_b.watch(mounted_b.out);
  ASSERT_EQ(mounted_b.exit_code, 0) << mounted_b.err;

  std::ofstream(root_a / "V" / "which") << "a";
  std::ofstream(root_b / "V" / "which") << "b";
  // Each root's status is answered by that root's own mount.
  const std::string status_a = run(TESKARCTL_PROGRAM, {"status", "V:"}, root_a).out;
  EXPECT_TRUE(status_a.starts_with("V: mounted\nMount point: " + (root_a / "V").string() + "\nPool id: ")) << status_a;
  EXPECT_NE(status_a.find("\nMember 0: " + first[0] + ", "), std::string::npos) << status_a;
  EXPECT_EQ(run(TESKARCTL_PROGRAM, {"unmount", "V:"}, root_a).out, "unmounted V:\n");
  EXPECT_EQ(run(TESKARCTL_PROGRAM, {"status", "V:"}, root_a).out, "V: not managed\n");
  // The other root's mount never saw the stop.
  const std::string status_b = run(TESKARCTL_PROGRAM, {"status", "V:"}, root_b).out;
  EXPECT_TRUE(status_b.starts_with("V: mounted\nMount point: " + (root_b / "V").string() + "\nPool id: ")) << status_b;
  EXPECT_NE(status_b.find("\nMember 0: " + second[0] + ", "), std::string::npos) << status_b;
  EXPECT_EQ(testing::read_text(root_b / "V" / "which"), "b");
  EXPECT_EQ(run(TESKARCTL_PROGRAM, {"unmount", "V:"}, root_b).out, "unmounted V:\n");
}

}  // namespace
}  // namespace teskar
