// mount.teskar as mount(8) runs it: called directly with the arguments
// mount(8) passes, and through mount(8) itself (-t teskar, and an fstab
// line) with the helper installed where mount(8) looks for helpers. Needs
// root (mount(8) runs helpers for root only, and the helper is installed in
// /usr/sbin for the time of one test) and /dev/fuse; skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/session/named_event.h"
#include "tests/support/fuse_device.h"
#include "tests/support/mount_process.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/common/mount_event.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

const fs::path kInstalledHelper = "/usr/sbin/mount.teskar";  // /sbin/mount.teskar where /sbin is /usr/sbin
// What mount(8) runs for a mount already in its table (type fuse.teskar),
// such as a remount.
const fs::path kInstalledFuseHelper = "/usr/sbin/mount.fuse.teskar";

bool can_mount() { return testing::fuse_available() && ::getuid() == 0; }

class MountHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_mount()) GTEST_SKIP() << "needs root and /dev/fuse";
    fs::create_directories(pool_folder);
    fs::create_directories(point);
    const ProgramResult r = testing::run_program(TESKAR_FORMAT_PROGRAM, {"384", a.string(), b.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Whatever a test left mounted is asked to stop, then forced off.
  void TearDown() override {
    if (served) stop(*served);
    testing::force_unmount(point);
  }

  ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    return testing::run_program(program, args, {{"TESKAR_DRIVE_ROOT", drives.string()}});
  }
  ProgramResult helper(const std::vector<std::string>& args) { return run(TESKAR_MOUNT_HELPER_PROGRAM, args); }

  // Remembers the mount-control event of the pool now served on `point`.
  void remember_mount() {
    served = tools::folder_mount_event(point);
    ASSERT_TRUE(served && tools::mount_event_exists(*served)) << "no teskar-mount serves " << point;
  }

  // Waits (at most a minute, against a hang) until the served pool's
  // teskar-mount has ended: its event goes only after unmounting and
  // closing the pool.
  bool wait_for_end() {
    for (int k = 0; k < 600 && served && tools::mount_event_exists(*served); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool ended = !served || !tools::mount_event_exists(*served);
    if (ended) served.reset();
    return ended;
  }

  void stop(const tools::MountEvent& event) {
    platform::SessionEvent handle;
    if (platform::SessionEvent::open(event.name, handle, event.scope).ok()) (void)handle.set();
    handle.close();
    wait_for_end();
  }

  // The pool is whole and closed: the checker opens every member exclusively.
  void expect_clean_pool() {
    const ProgramResult check = testing::run_program(TESKAR_CHECK_PROGRAM, {a.string(), b.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }

  // Writes a file through the mount and reads it back.
  void expect_usable() {
    std::ofstream(point / "note.txt") << "through the helper\n";
    EXPECT_EQ(testing::read_text(point / "note.txt"), "through the helper\n");
  }

  testing::TempDir dir;
  const fs::path drives = dir / "drives";
  const fs::path pool_folder = dir / "pool";
  const fs::path a = pool_folder / "a.img";
  const fs::path b = pool_folder / "b.img";
  const fs::path point = dir / "mnt";
  std::optional<tools::MountEvent> served;
};

TEST_F(MountHelper, CalledAsMountCallsItServesThePoolOnTheFolderUntilStopped) {
  const ProgramResult mounted = helper({a.string(), point.string(), "-o", "rw,nofail,allow_other"});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_EQ(mounted.out, "");
  EXPECT_EQ(mounted.err, "");
  remember_mount();
  const std::string line = testing::mounts_line(point);
  EXPECT_TRUE(line.starts_with(a.string() + " " + point.string() + " fuse.teskar rw,")) << line;
  EXPECT_NE(line.find("allow_other"), std::string::npos) << line;
  expect_usable();

  const ProgramResult stopped = run(TESKARCTL_PROGRAM, {"unmount", point.string()});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(wait_for_end());
  EXPECT_EQ(testing::mounts_line(point), "");
  expect_clean_pool();
}

TEST_F(MountHelper, DegradedOptionServesTheMembersFoundReadOnly) {
  ASSERT_EQ(helper({a.string(), point.string()}).exit_code, 0);
  remember_mount();
  expect_usable();
  ASSERT_EQ(run(TESKARCTL_PROGRAM, {"unmount", point.string()}).exit_code, 0);
  ASSERT_TRUE(wait_for_end());
  fs::remove(b);

  const ProgramResult mounted = helper({a.string(), point.string(), "-o", "degraded"});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  remember_mount();
  EXPECT_TRUE(testing::mounts_line(point).starts_with(a.string() + " " + point.string() + " fuse.teskar ro,"))
      << testing::mounts_line(point);
  EXPECT_TRUE(fs::exists(point / "note.txt"));
  EXPECT_FALSE(std::ofstream(point / "other.txt").is_open());
}

TEST_F(MountHelper, FailuresShowWhyAndMountNothing) {
  const ProgramResult discovered = run(TESKARCTL_PROGRAM, {"discover", a.string()});
  ASSERT_EQ(discovered.exit_code, 0) << discovered.err;
  const std::string missing_report =
      discovered.out.substr(0, discovered.out.find("member[1]: ")) + "member[1]: MISSING (384 MiB)\n" +
      "degraded: 1 of 2 members missing; a read-only mount of the rest is possible (teskarctl mount -o degraded "
      "<drive:> <seed.img>, mount -o degraded); files with data on a missing member cannot be read\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"an incomplete pool", {a.string(), point.string()}, missing_report + "mount.teskar: member set is incomplete\n"},
      {"an option teskar-mount refuses",
       {b.string(), point.string(), "-o", "defaults,bogus"},
       "Unknown mount option: bogus\nmount.teskar: teskar-mount exited before becoming ready (exit 2)\n"},
      {"a folder that is not empty",
       {a.string(), pool_folder.string()},
       "Mount point folder is not empty: " + pool_folder.string() +
           "\nmount.teskar: teskar-mount exited before becoming ready (exit 2)\n"},
      {"no folder", {a.string()}, "Usage: mount.teskar <member.img> <folder> [-o options]\n"},
  };
  const fs::path aside = dir / "aside.img";
  for (const Case& c : cases) {
    const bool incomplete = c.err.starts_with("pool: ");
    if (incomplete) fs::rename(b, aside);
    const ProgramResult r = helper(c.args);
    if (incomplete) fs::rename(aside, b);
    EXPECT_EQ(r.exit_code, c.err.starts_with("Usage") ? 1 : 32) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(testing::mounts_line(point), "") << c.what;
    EXPECT_EQ(testing::mounts_line(pool_folder), "") << c.what;
  }
  expect_clean_pool();
}

// Puts the helper where mount(8) looks for it for as long as it lives, and
// removes it again however the test ends. A helper that is already there
// (a real installation) is left alone and the test is skipped.
class InstalledHelper {
 public:
  explicit InstalledHelper(fs::path where = kInstalledHelper) : where_(std::move(where)) {
    if (fs::exists(where_) || fs::is_symlink(where_)) return;
    std::ofstream(where_) << "#!/bin/sh\nexec '" << TESKAR_MOUNT_HELPER_PROGRAM << "' \"$@\"\n";
    fs::permissions(where_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    installed_ = true;
  }
  ~InstalledHelper() {
    std::error_code ignored;
    if (installed_) fs::remove(where_, ignored);
  }
  InstalledHelper(const InstalledHelper&) = delete;
  InstalledHelper& operator=(const InstalledHelper&) = delete;

  bool installed() const { return installed_; }

 private:
  fs::path where_;
  bool installed_ = false;
};

// Also: mount(8)'s kernel flags reach the kernel, and a remount, which a
// served pool cannot do in place, is refused with what to do instead and
// changes nothing. (One test installs the helpers: tests run side by side.)
TEST_F(MountHelper, MountTypeTeskarAndAnFstabLineMountAndUmountEndsTheServer) {
  InstalledHelper installed;
  if (!installed.installed()) GTEST_SKIP() << kInstalledHelper << " exists already";
  InstalledHelper installed_for_fuse_type(kInstalledFuseHelper);
  if (!installed_for_fuse_type.installed()) GTEST_SKIP() << kInstalledFuseHelper << " exists already";
  const fs::path fstab = dir / "fstab";
  std::ofstream(fstab) << a.string() << " " << point.string() << " teskar defaults,nofail 0 0\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"mount -t teskar", {"-t", "teskar", a.string(), point.string(), "-o", "allow_other"}},
      {"an fstab line", {"-T", fstab.string(), point.string()}},
  };
  for (const Case& c : cases) {
    const ProgramResult mounted = run("/usr/bin/mount", c.args);
    ASSERT_EQ(mounted.exit_code, 0) << c.what << ": " << mounted.err;
    remember_mount();
    EXPECT_TRUE(testing::mounts_line(point).starts_with(a.string() + " " + point.string() + " fuse.teskar ")) << c.what;
    expect_usable();
    const ProgramResult unmounted = run("/usr/bin/umount", {point.string()});
    EXPECT_EQ(unmounted.exit_code, 0) << c.what << ": " << unmounted.err;
    ASSERT_TRUE(wait_for_end()) << c.what << ": teskar-mount still serves after umount";
    expect_clean_pool();
  }

  const ProgramResult noexec = run("/usr/bin/mount", {"-t", "teskar", a.string(), point.string(), "-o", "noexec"});
  ASSERT_EQ(noexec.exit_code, 0) << noexec.err;
  remember_mount();
  EXPECT_NE(testing::mounts_line(point).find(",noexec"), std::string::npos) << testing::mounts_line(point);
  std::ofstream(point / "run.sh") << "#!/bin/sh\necho ran\n";
  fs::permissions(point / "run.sh", fs::perms::owner_all);
  const ProgramResult ran = run("/bin/sh", {"-c", "'" + (point / "run.sh").string() + "'"});
  EXPECT_EQ(ran.exit_code, 126) << ran.out << ran.err;  // permission denied: not executed
  EXPECT_EQ(ran.out, "");

  const ProgramResult remounted = run("/usr/bin/mount", {"-o", "remount,ro", point.string()});
  EXPECT_EQ(remounted.exit_code, 32) << remounted.err;
  EXPECT_NE(remounted.err.find("mount.teskar: remount is not supported: unmount " + point.string() +
                               " and mount it again"),
            std::string::npos)
      << remounted.err;
  EXPECT_TRUE(testing::mounts_line(point).starts_with(a.string() + " " + point.string() + " fuse.teskar rw,"));
  expect_usable();

  const ProgramResult unmounted = run("/usr/bin/umount", {point.string()});
  EXPECT_EQ(unmounted.exit_code, 0) << unmounted.err;
  ASSERT_TRUE(wait_for_end());
  expect_clean_pool();
}

// The process id in "mount.teskar: mounted ... (process N)".
int served_process(const std::string& said) {
  const std::size_t at = said.rfind("(process ");
  return at == std::string::npos ? 0 : std::atoi(said.c_str() + at + 9);
}

// A folder mount whose server was killed is detached by the next mount of
// the folder, and each mount is served as soon as the helper returns.
TEST_F(MountHelper, AKilledFolderMountIsRemountedAndServesWhenTheHelperReturns) {
  ProgramResult mounted = helper({a.string(), point.string(), "-v"});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  remember_mount();
  std::ofstream(point / "kept") << "kept\n";
  for (int round = 0; round < 20; ++round) {
    const int process = served_process(mounted.out);
    ASSERT_GT(process, 0) << mounted.out;
    ASSERT_EQ(::kill(process, SIGKILL), 0);
    ASSERT_TRUE(wait_for_end()) << round;  // its event goes with the process
    mounted = helper({a.string(), point.string(), "-v"});
    ASSERT_EQ(mounted.exit_code, 0) << round << ": " << mounted.err;
    remember_mount();
    ASSERT_EQ(testing::read_text(point / "kept"), "kept\n") << round;
  }
  const ProgramResult stopped = run(TESKARCTL_PROGRAM, {"unmount", point.string()});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(wait_for_end());
  expect_clean_pool();
}

}  // namespace
}  // namespace teskar
