// What every program answers to the mistakes people make on its command
// line: an option after the paths or a mistyped one, a member named twice, a
// member or search folder that is not there. Each is refused before anything
// is opened or created, with words that name the mistake and the program's
// exit code for it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

// The fixture gives every case two formatted members, a and b, and an empty folder; missing and
// fresh are paths that are never created.
class CommandLineMistakes : public ::testing::Test {
 protected:
  // The member images exist before any case runs, so the mount, check and scrub cases can fail
  // only on their command-line mistake; a failed format stops the test and shows what it printed
  // on stderr.
  void SetUp() override {
    const ProgramResult formatted = testing::run_program(TESKAR_FORMAT_PROGRAM, {"384", a, b});
    ASSERT_EQ(formatted.exit_code, 0) << formatted.err;
    fs::create_directories(folder);
  }

  // Every program is started with TESKAR_DRIVE_ROOT set to a drives path inside the temporary
  // directory.
  ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    return testing::run_program(program, args, {{"TESKAR_DRIVE_ROOT", (dir / "drives").string()}});
  }

  testing::TempDir dir;
  // These paths are built from dir, so they must stay declared after it.
  const std::string a = (dir / "a.img").string();
  const std::string b = (dir / "b.img").string();
  const std::string missing = (dir / "missing.img").string();
  const std::string fresh = (dir / "new.img").string();
  const std::string folder = (dir / "mnt").string();
};

TEST_F(CommandLineMistakes, EveryProgramNamesTheMistakeWithItsExitCode) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    std::string phrase;  // in what the program printed
  };
  // sub_a spells a's path through a sub folder that does not exist and then "..", so the mount
  // program must see it as the same member while echoing it as typed.
  const std::string sub_a = (dir / "sub" / ".." / "a.img").string();
  // The exit codes differ by program. Format, mount and teskarctl answer usage mistakes with 2,
  // check and scrub with 1, and the mount helper with 32 for a remount and 1 for an unknown flag.
  const Case cases[] = {
      {TESKAR_FORMAT_PROGRAM, {"384", fresh, fresh}, 2, "member named twice: " + fresh + "\n"},
      {TESKAR_FORMAT_PROGRAM, {"384", fresh, missing, "-o", "ro"}, 2, "unknown option: -o\nUsage: teskar-format"},
      {TESKAR_FORMAT_PROGRAM, {"--sized", "384", fresh, "400", fresh}, 2, "member named twice: " + fresh + "\n"},
      {TESKAR_MOUNT_PROGRAM, {"U:", a, b, "-o", "ro"}, 2, "unknown option: -o\nUsage: teskar-mount"},
      {TESKAR_MOUNT_PROGRAM, {"U:", a, sub_a}, 2, "member named twice: " + sub_a + "\n"},
      {TESKAR_MOUNT_PROGRAM, {"--images-v6", "U:", "--ro", a, b}, 2, "unknown option: --ro\nUsage: teskar-mount"},
      {TESKAR_CHECK_PROGRAM, {a, a}, 1, "member named twice: " + a + "\n"},
      {TESKAR_CHECK_PROGRAM, {"-n", a, b}, 1, "unknown option: -n\nUsage: teskar-check"},
      {TESKAR_CHECK_PROGRAM, {a, missing}, 1,
       "reason: one or more members could not be opened; no changes made: cannot open member: " + missing +
           " (system error 2: No such file or directory)\n"},
      {TESKAR_SCRUB_PROGRAM, {a, a}, 1, "member named twice: " + a + "\n"},
      {TESKAR_SCRUB_PROGRAM, {a, b, "--verbose"}, 1, "unknown option: --verbose\nUsage: teskar-scrub"},
      {TESKARCTL_PROGRAM, {"mount", "U:", a, "-o", "ro"}, 2, "unknown option: -o\nUsage: teskarctl"},
      {TESKARCTL_PROGRAM, {"discover", a, "-v"}, 2, "unknown option: -v\nUsage: teskarctl"},
      {TESKARCTL_PROGRAM, {"discover", a, missing}, 1,
       "teskarctl: cannot read search root: " + missing + " (system error 2: No such file or directory)\n"},
      {TESKARCTL_PROGRAM, {"mount", "TT:", a}, 1, "teskarctl: drive must be a letter such as V:\n"},
      {TESKAR_MOUNT_HELPER_PROGRAM, {a, folder, "-o", "rw,remount,ro"}, 32,
       "mount.teskar: remount is not supported: unmount " + folder + " and mount it again\n"},
      {TESKAR_MOUNT_HELPER_PROGRAM, {a, folder, "-x"}, 1, "Usage: mount.teskar"},
  };
  // EXPECT rather than ASSERT lets every case run and report, even after an earlier case fails.
  for (const Case& c : cases) {
    // This labels each failure with the program's file name and its arguments.
    const std::string what = fs::path(c.program).filename().string() + " " + ::testing::PrintToString(c.args);
    const ProgramResult r = run(c.program, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.phrase), std::string::npos) << what << "\n" << r.err;
    // This holds even for the format cases that name fresh, which shows the refusal comes before
    // anything is created.
    EXPECT_FALSE(fs::exists(fresh)) << what;  // nothing was created
    // None of the cases may leave anything in the mount folder.
    EXPECT_TRUE(fs::is_empty(folder)) << what;
  }
}

// Only a member another process holds is worth unmounting; the checker says
// so for that member alone.
TEST_F(CommandLineMistakes, CheckerSaysUnmountOnlyForAMemberHeldElsewhere) {
  // An exclusive, non-blocking flock on b stands in for another process holding that member. The
  // lock stays held for the whole checker run.
  const int held = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const ProgramResult r = run(TESKAR_CHECK_PROGRAM, {missing, b});
  ::close(held);
  EXPECT_EQ(r.exit_code, 1);
  // The missing member gets only the plain open failure, with no unmount hint.
  EXPECT_NE(r.out.find("unavailable: cannot open member: " + missing + " (system error 2: "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("unavailable: cannot open member exclusively (unmount it first): " + b), std::string::npos)
      << r.out;
  // The summary reason names the exclusive failure, even though the missing member also failed to
  // open.
  EXPECT_NE(r.err.find("reason: one or more members could not be opened exclusively; unmount them and retry"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace teskar
