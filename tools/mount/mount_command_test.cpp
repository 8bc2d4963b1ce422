/*
 * Tests the mount command's argument handling through parse_mount_request and run_with, whose
 * result holds the exit code and the text written to out and err. Most tests walk a table of cases
 * and print a failing case's arguments. Usage, option, drive and folder errors must end with 2 and
 * leave out empty. A pool that fails to open must end with 1 and an err line beginning
 * "teskar-mount: ". The last test formats a real version 6 pool, damages a stored path and expects
 * the damage to be named with its offset.
 */
#include "tools/mount/mount_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/files/namespace_operations.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"
#include "tools/mount/testing/command_line.h"

namespace teskar::mount {
namespace {

using testing::Args;
using testing::concat;
using testing::kDriveMessage;
using testing::kUsage;
using testing::RunResult;
using testing::run_with;

// Only names such as m0.img and m1.img: nothing here creates these files.
Args images(std::size_t count) {
  Args paths;
  for (std::size_t k = 0; k < count; ++k) paths.push_back("m" + std::to_string(k) + ".img");
  return paths;
}

TEST(MountCommand, ModesAndTheirArgumentCounts) {
  struct Case {
    Args args;
    std::optional<MountMode> mode;
    std::string drive;
    std::size_t images;
  };
  // The bounds come from n = args.size() + 1. "V:" with 16 images gives n = 18, which equals
  // kMaxArgs and is accepted. With 17 images n = 19, which is refused. A version option needs one
  // more argument. "--images-V3" is refused because option names match case by case and a leading
  // "--" rules out a drive. Raw requests keep their members in request.raw, so their images count
  // is 0.
  const Case cases[] = {
      {concat({"V:"}, images(2)), MountMode::Default, "V:", 2},
      {concat({"v:"}, images(16)), MountMode::Default, "v:", 16},
      {concat({"V:"}, images(1)), std::nullopt, "", 0},
      {concat({"V:"}, images(17)), std::nullopt, "", 0},
      {concat({"--images-v6", "V:"}, images(2)), MountMode::ImagesV6, "V:", 2},
      {concat({"--images-v5", "V:"}, images(16)), MountMode::ImagesV5, "V:", 16},
      {concat({"--images-v4", "V:"}, images(3)), MountMode::ImagesV4, "V:", 3},
      {concat({"--images-v6", "V:"}, images(1)), std::nullopt, "", 0},
      {concat({"--images-v5", "V:"}, images(17)), std::nullopt, "", 0},
      {concat({"--images-v3", "V:"}, images(2)), MountMode::ImagesV3, "V:", 2},
      {concat({"--images-v3", "V:"}, images(16)), MountMode::ImagesV3, "V:", 16},
      {concat({"--images-v3", "V:"}, images(1)), std::nullopt, "", 0},
      {concat({"--images-v3", "V:"}, images(17)), std::nullopt, "", 0},
      {concat({"--images-V3", "V:"}, images(2)), std::nullopt, "", 0},
      {{"--raw", "a", "b", "c", "d", "V:"}, MountMode::Raw, "V:", 0},
      {concat({"--anything"}, images(2)), std::nullopt, "", 0},
      {concat({"-V:"}, images(2)), MountMode::Default, "-V:", 2},  // one hyphen is a (bad) drive
      {{}, std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<MountRequest> request = parse_mount_request(c.args);
    // ASSERT stops the loop before *c.mode would be read for a case that expects no request.
    ASSERT_EQ(request.has_value(), c.mode.has_value()) << ::testing::PrintToString(c.args);
    if (!request) continue;
    EXPECT_EQ(request->mode, *c.mode);
    EXPECT_EQ(request->drive, c.drive);
    EXPECT_EQ(request->images.size(), c.images);
  }
}

TEST(MountCommand, UsageAndDriveErrorsExitWithTwo) {
  const RunResult single = run_with(concat({"V:"}, images(1)));
  EXPECT_EQ(single.code, 2);
  EXPECT_EQ(single.err, kUsage);
  EXPECT_EQ(run_with(concat({"--images-v6", "V:"}, images(1))).err, kUsage);
  // This parses as an option mode with the drive "m0.img" and the images m1 and m2, so it is the
  // drive check that refuses it.
  EXPECT_EQ(run_with(concat({"--images-v6"}, images(3))).err, kDriveMessage);
  // Each of these parses in the default mode and is then refused by the mount point check, not by
  // the parser.
  for (const char* drive : {"VV", "V", "V:x", ":V", "-V:"}) {
    const RunResult result = run_with(concat({drive}, images(2)));
    EXPECT_EQ(result.code, 2) << drive;
    EXPECT_EQ(result.err, kDriveMessage) << drive;
    EXPECT_EQ(result.out, "");
  }
}

TEST(MountCommand, OptionsAndFolderErrorsExitWithTwoBeforeAnythingIsOpened) {
  // The process id keeps the folders of concurrent runs apart.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("teskar-mount-cmd." + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "full");
  std::filesystem::create_directories(base / "empty");
  { std::ofstream((base / "full" / "x")) << "x"; }
  struct Case {
    Args args;
    std::string err;
  };
  const std::string missing = (base / "missing").string(), full = (base / "full").string();
  // "ro,,allow_other" reports its empty item as the unknown option. In "-o V:", "V:" is read as
  // the options list. A lone "-o" is not split off and is too few arguments for a mode. "ro" does
  // not lower the minimum of two images. In the "V:", "-o", "ro" case, "-o" and "ro" become member
  // paths, so the member path check rejects them before the usage text is printed.
  const Case cases[] = {
      {concat({"-o", "rw", "V:"}, images(2)), "Unknown mount option: rw\n"},
      {concat({"-o", "ro,,allow_other", "V:"}, images(2)), "Unknown mount option: \n"},
      {concat({"-o", "V:"}, images(2)), "Unknown mount option: V:\n"},
      {{"-o", "ro", "V:", "a.img"}, kUsage},
      {{"-o"}, kUsage},
      // Options go first: after them an option is a mistake, not a member path.
      {concat({"V:", "-o", "ro"}, images(2)), std::string("unknown option: -o\n") + kUsage},
      {concat({missing}, images(2)), "Mount point folder does not exist: " + missing + "\n"},
      {concat({full}, images(2)), "Mount point folder is not empty: " + full + "\n"},
      {concat({"-o", "ro", "relative/folder"}, images(2)), kDriveMessage},
  };
  for (const Case& c : cases) {
    const RunResult result = run_with(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(result.code, 1) << ::testing::PrintToString(c.args);  // the pool open fails
      continue;
    }
    EXPECT_EQ(result.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, "");
  }
  std::filesystem::remove_all(base);
}

TEST(MountCommand, APoolThatDoesNotOpenEndsTheStartWithOne) {
  // The paths pass the argument checks, so the failure comes from the pool open inside serve.
  const RunResult result = run_with({"V:", "/nonexistent/teskar/a.img", "/nonexistent/teskar/b.img"});
  EXPECT_EQ(result.code, 1);
  // rfind with position 0 tests only for the prefix.
  EXPECT_EQ(result.err.rfind("teskar-mount: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(result.out, "");
}

TEST(MountCommand, ADegradedMountTakesOneImageOrMoreAndOnlyImagesOfVersionFourToSix) {
  const std::string nowhere = "/nonexistent/teskar/a.img";
  struct Case {
    Args args;
    int code;
    std::string err;
  };
  // --degraded and -o degraded both lower the minimum to one image. The v4 case checks only the
  // prefix, because the text after it comes from the member open. Version 3 fails in open_degraded
  // before any member is read. A --degraded that comes after "-o ro" is not taken off, so the
  // parser refuses it as an unknown "--" argument.
  const Case cases[] = {
      {{"--degraded", "V:", nowhere}, 1, "teskar-mount: no member of the pool could be opened: cannot open member image"},
      {{"-o", "degraded", "V:", nowhere}, 1, "teskar-mount: no member of the pool could be opened: cannot open member image"},
      {{"--degraded", "--images-v4", "V:", nowhere}, 1, "teskar-mount: no member of the pool could be opened: "},
      {{"--degraded", "--images-v3", "V:", nowhere, "/nonexistent/teskar/b.img"}, 1,
       "teskar-mount: degraded mounts need v4, v5 or v6 images\n"},
      {{"--degraded", "V:"}, 2, kUsage},
      {{"-o", "ro", "--degraded", "V:", nowhere}, 2, kUsage},  // only right after the program name
      {{"V:", nowhere}, 2, kUsage},  // without it, two images at least
  };
  for (const Case& c : cases) {
    const RunResult result = run_with(c.args);
    EXPECT_EQ(result.code, c.code) << ::testing::PrintToString(c.args);
    // Only a prefix is compared, because most messages go on with details of the failed open.
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// A record whose checksum is right but whose stored path no writer would
// have produced is damage of the pool, and the message says where it is.
TEST(MountCommand, AStoredPathThatFailsValidationIsNamedAsDamage) {
  teskar::testing::TempDir dir;
  const std::vector<std::filesystem::path> members = {dir / "m0.img", dir / "m1.img"};
  format_pool(6, members, 384ull << 20);
  // The pool opened here is a temporary, so it is closed at the end of this statement, before any
  // byte is changed.
  create_file(*open_v6_images(members, PoolAccess::ReadWrite), "a", 0);
  for (const auto& m : members) {
    // The first record: code, path length, then the path "a".
    teskar::testing::change_bytes(m, 0x2000, 4096, [](Bytes& record) {
      // Puts ':' into the stored path, and the next line recomputes the checksum, so that the
      // record fails only the path check.
      record[20 + 1 + 2] = ':';
      teskar::testing::fix_record_checksum(record);
    });
  }
  const RunResult result = run_with({"V:", members[0].string(), members[1].string()});
  EXPECT_EQ(result.code, 1);
  // Offset 8192 is 0x2000, the place where the record was changed.
  EXPECT_EQ(result.err, "teskar-mount: journal record at offset 8192: invalid Windows path component\n");
}

}  // namespace
}  // namespace teskar::mount
