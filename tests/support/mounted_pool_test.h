#pragma once
// The fixture of tests that use a pool through a real mount: a folder and a
// drive root of the test's own, pools of two image members made by
// teskar-format, teskar-mount processes started on drive letters of that
// root, and the shell, teskar-check and teskar-scrub run against them.
// Every mount is taken down when the test ends, whether it passes or not: a
// process still running is stopped by its guard, and whatever a killed one
// left on a folder is forced off.
//
// The including test binary defines TESKAR_FORMAT_PROGRAM,
// TESKAR_MOUNT_PROGRAM and TESKAR_CHECK_PROGRAM. The tests need /dev/fuse:
// outside CI a machine without it skips them with a message; in CI (the CI
// variable set) they fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fuse_device.h"
#include "tests/support/mount_process.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar::testing {

// How format() makes a pool: members `where`/`prefix`0.img and 1.img (where
// empty: the test's folder), teskar-format `options` `mebibytes`.
struct PoolFormat {
  std::filesystem::path where = {};
  std::string prefix = "m";
  std::vector<std::string> options = {};
  std::string mebibytes = "384";
};

// Whether `run` ended with exit code 0 having printed exactly `expected` on
// its standard output; a failure shows both of its streams.
inline ::testing::AssertionResult printed(const ProgramResult& run, const std::string& expected) {
  if (run.exit_code == 0 && run.out == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit code " << run.exit_code << ", printed\n"
                                       << run.out << "\ninstead of\n"
                                       << expected << "\nstandard error:\n"
                                       << run.err;
}

template <typename Base = ::testing::Test>
class MountedPoolTest : public Base {
 protected:
  void SetUp() override { TESKAR_REQUIRE_FUSE(); }
  void TearDown() override {
    for (char letter : letters_) force_unmount(folder(letter));
  }

  std::vector<std::string> format(const PoolFormat& how = {}) {
    const std::filesystem::path where = how.where.empty() ? dir.path() : how.where;
    const std::vector<std::string> images = {(where / (how.prefix + "0.img")).string(),
                                             (where / (how.prefix + "1.img")).string()};
    std::vector<std::string> args = how.options;
    args.push_back(how.mebibytes);
    args.insert(args.end(), images.begin(), images.end());
    const ProgramResult formatted = run_program(TESKAR_FORMAT_PROGRAM, args);
    EXPECT_EQ(formatted.exit_code, 0) << formatted.err;
    return images;
  }

  // The folder of drive `letter`.
  std::filesystem::path folder(char letter = 'P') const { return drives / std::string(1, letter); }

  // Starts teskar-mount (or `program`, which runs it) with the whole command
  // line `args` for drive `letter` and waits until it is ready.
  std::unique_ptr<MountProcess> mount_with(char letter, const std::vector<std::string>& args,
                                           const std::string& program = TESKAR_MOUNT_PROGRAM) {
    letters_.insert(letter);
    auto process = std::make_unique<MountProcess>(program, args, drives, dir.path(), folder(letter));
    EXPECT_TRUE(process->wait_until_ready()) << process->err();
    return process;
  }

  // teskar-mount `options` L: `images`.
  std::unique_ptr<MountProcess> mount(const std::vector<std::string>& images,
                                      const std::vector<std::string>& options = {}, char letter = 'P') {
    std::vector<std::string> args = options;
    args.push_back(std::string(1, letter) + ":");
    args.insert(args.end(), images.begin(), images.end());
    return mount_with(letter, args);
  }

  // Runs `script` with /bin/sh in the test's folder; $M is the folder of
  // drive `letter` and $W the test's folder.
  ProgramResult sh(const std::string& script, char letter = 'P') {
    return run_program("/bin/sh", {"-c", "set -e; cd \"$W\"; " + script},
                       {{"M", folder(letter).string()},
                        {"W", dir.path().string()},
                        {"TESKAR_DRIVE_ROOT", drives.string()},
                        {"LC_ALL", "C"}});
  }

  // Runs `program` with `args` and this test's drive root, as its mounts
  // run.
  ProgramResult run_in_drives(const std::string& program, const std::vector<std::string>& args) const {
    return run_program(program, args, {{"TESKAR_DRIVE_ROOT", drives.string()}});
  }

  // The status line of teskar-check on `images`. With `repair`, a pool whose
  // last operation was cut off is repaired first, as its user would.
  static std::string check_status(const std::vector<std::string>& images, bool repair = false) {
    ProgramResult checked = run_program(TESKAR_CHECK_PROGRAM, images);
    if (repair && checked.out.find("--repair-final-tail") != std::string::npos) {
      std::vector<std::string> args{"--repair-final-tail"};
      args.insert(args.end(), images.begin(), images.end());
      run_program(TESKAR_CHECK_PROGRAM, args);
      checked = run_program(TESKAR_CHECK_PROGRAM, images);
    }
    const std::size_t at = checked.out.find("status: ");
    if (at == std::string::npos) return checked.out + checked.err;
    return checked.out.substr(at, checked.out.find('\n', at) - at);
  }

  // Whether `mounted` ends with exit code 0 at an interrupt and teskar-check
  // then finds `images` clean; a failure tells what happened instead.
  static ::testing::AssertionResult stops_clean(MountProcess& mounted, const std::vector<std::string>& images) {
    const int code = mounted.stop(SIGINT);
    const std::string status = check_status(images);
    if (code == 0 && status == "status: CLEAN") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit code " << code << ", " << status << "\n" << mounted.err();
  }

  TempDir dir;
  const std::filesystem::path drives = dir / "drives";

 private:
  std::set<char> letters_;  // drives mounted on by this test
};

}  // namespace teskar::testing
