// teskar-format run as a user runs it: exact output streams and exit codes.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "lib/core/disk_image.h"
#include "lib/core/error.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/pool_open.h"
#include "platform/base/system_error.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

using testing::ProgramResult;
using testing::TempDir;

// The exact usage text teskar-format prints on standard error for any command line it cannot
// parse. It shows two forms: one size shared by every member, or "--sized" with a size before each
// member.
const std::string kUsage =
    "Usage: teskar-format <size-MiB> <member.img> <member.img> [up to 16 members]\n"
    "   or: teskar-format --sized <size-MiB> <member.img> [repeat 2..16 times]\n";

// The size error ends with the smallest size allowed. The cases below expect 384 with no flag, 512
// with "--v4" and 256 with "--v3". The upper bound is the same for every version.
std::string size_message(int minimum) {
  return "size-MiB must be an integer from " + std::to_string(minimum) + " through 8796093022207\n";
}

// Each test gets a fresh TempDir, so files_in_dir counts only what teskar-format created there.
class FormatTool : public ::testing::Test {
 protected:
  // Runs teskar-format in the temporary folder, with member names relative to it.
  ProgramResult format(std::vector<std::string> args) {
    // Only arguments ending in ".img" become absolute paths in the temporary folder. Sizes and
    // flags such as "500" or "--sized" pass through unchanged.
    for (auto& a : args) {
      if (a.ends_with(".img")) a = (dir / a).string();
    }
    return testing::run_program(TESKAR_FORMAT_PROGRAM, args);
  }
  // For example, images(3) yields m0.img, m1.img and m2.img, which format() then places in the
  // folder.
  std::vector<std::string> images(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("m" + std::to_string(i) + ".img");
    return names;
  }
  // Counts only the folder's top-level entries, without recursion. The tests use it to prove a
  // failed run left nothing behind.
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
  }
  TempDir dir;
};

// Every rejected command line must exit with 2, print nothing on standard output and print exactly
// the expected error.
TEST_F(FormatTool, UsageAndSizeErrorsCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Shape errors print the usage text; bad sizes print the size message. "+384", "384 " and "384M"
  // fail, but "0384" is accepted in the next test. With "--sized", the bad member is named by its
  // 1-based place: "5x" is member 2. In the "--v4-sized" row, 400 is member 1 and falls below 512.
  // Seventeen images are one over the limit.
  const Case cases[] = {
      {{}, kUsage},
      {{"384", "a.img"}, kUsage},
      {{"--v8", "400", "a.img", "b.img"}, kUsage},
      {{"-x", "400", "a.img", "b.img"}, kUsage},
      {{"--sized", "400", "a.img", "500"}, kUsage},
      {with({"384"}, images(17)), kUsage},
      {{"--v4", "384", "a.img", "b.img"}, size_message(512)},
      {{"383", "a.img", "b.img"}, size_message(384)},
      {{"+384", "a.img", "b.img"}, size_message(384)},
      {{"384 ", "a.img", "b.img"}, size_message(384)},
      {{"384M", "a.img", "b.img"}, size_message(384)},
      {{"8796093022208", "a.img", "b.img"}, size_message(384)},
      {{"99999999999999999999999", "a.img", "b.img"}, size_message(384)},
      {{"--sized", "400", "a.img", "5x", "b.img"}, "member 2 " + size_message(384)},
      {{"--v4-sized", "400", "a.img", "600", "b.img"}, "member 1 " + size_message(512)},
      {{"--v3", "255", "a.img", "b.img"}, size_message(256)},
      {{"--v3-sized", "256", "a.img", "255", "b.img"}, "member 2 " + size_message(256)},
      {{"--v3", "256", "a.img"}, kUsage},
      {{"--V3", "256", "a.img", "b.img"}, kUsage},
      {{"--v3-sized", "256", "a.img", "300"}, kUsage},
  };
  for (const Case& c : cases) {
    const ProgramResult r = format(c.args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // After every case has run, the folder must still be empty.
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(FormatTool, UniformPoolIsCreatedSparseAndOpens) {
  const ProgramResult r = format({"0384", "a.img", "b.img"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created 2 pool members of 384 MiB each.\n");
  EXPECT_EQ(r.err, "");
  for (const char* name : {"a.img", "b.img"}) {
    // 384 << 20 is 402653184 bytes, which is 384 MiB.
    EXPECT_EQ(std::filesystem::file_size(dir / name), 384ull << 20);
  }
  // The members are given in the reverse of the order passed to the tool, and the pool must still
  // open.
  const auto pool = open_v6_images({dir / "b.img", dir / "a.img"}, PoolAccess::ReadWrite);
  EXPECT_EQ(pool->member_count(), 2u);
  EXPECT_TRUE(pool->files.empty());
}

TEST_F(FormatTool, IndividualSizesAndSixteenMembers) {
  ProgramResult r = format({"--sized", "400", "a.img", "500", "b.img"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created 2 pool members with individual sizes: 400 MiB 500 MiB.\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "b.img"), 500ull << 20);

  // Sixteen members is the most allowed; the seventeen in the first test are refused.
  std::vector<std::string> args = {"--v5", "384"};
  for (const auto& name : images(16)) args.push_back(name);
  r = format(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created 16 pool members of 384 MiB each.\n");
}

TEST_F(FormatTool, VersionThreePools) {
  ProgramResult r = format({"--v3", "256", "a.img", "b.img"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created 2 pool members of 256 MiB each.\n");
  EXPECT_EQ(open_v3_images({dir / "a.img", dir / "b.img"})->version(), 3u);

  r = format({"--v3-sized", "300", "c.img", "400", "d.img"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created 2 pool members with individual sizes: 300 MiB 400 MiB.\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "d.img"), 400ull << 20);
  EXPECT_EQ(open_v3_images({dir / "c.img", dir / "d.img"})->member_count(), 2u);

  // a.img exists from the first run, so the whole command fails and e.img is never created.
  r = format({"--v3", "256", "e.img", "a.img"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Format failed: v3 format requires new image paths\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "e.img"));
}

TEST_F(FormatTool, ExistingOrRepeatedPathFailsBeforeCreatingAnything) {
  { DiskImage(dir / "b.img", ImageMode::CreateNew); }
  ProgramResult r = format({"--v4", "512", "a.img", "b.img"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Format failed: v4 format requires new image paths\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.img"));

  // A path named twice is a mistake of the command line, named with the
  // path as written.
  const std::string again = (dir / "sub" / ".." / "c.img").string();
  // "sub/../c.img" names the same file as c.img. It is refused with exit 2, as a command-line
  // error, and the message shows the path as it was typed.
  r = testing::run_program(TESKAR_FORMAT_PROGRAM, {"384", (dir / "c.img").string(), again});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "member named twice: " + again + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.img"));
}

TEST_F(FormatTool, FailureAfterCreatingImagesRemovesThemSoTheRetryWorks) {
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / "keep.txt") << "not ours";
  // The host file system cannot hold a member this large: the first image is
  // created and fails to grow.
  ProgramResult r = format({"--sized", "384", "a.img", "17825792", "b.img"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The error names b.img, the member given 17825792 MiB, and ends with the text for EFBIG.
  EXPECT_EQ(r.err, "Format failed: cannot size member image: " + (dir / "b.img").string() +
                       platform::system_error_suffix(EFBIG) + "\n");
  EXPECT_EQ(files_in_dir(), 1u);  // only "sub": both images are gone, nothing else touched
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "keep.txt"));

  // The same names work on the retry, so no leftover image gets in the way.
  r = format({"--sized", "384", "a.img", "384", "b.img"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(FormatTool, TracedOperationsComeInTheDurableOrder) {
  // TESKAR_TEST_V4_TRACE_IO makes the tool print every write and sync on standard error. The test
  // rebuilds that log exactly.
  const ProgramResult r = testing::run_program(
      TESKAR_FORMAT_PROGRAM, {"384", (dir / "a.img").string(), (dir / "b.img").string()},
      {{"TESKAR_TEST_V4_TRACE_IO", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Per member: both journal epochs' first blocks, then the checkpoint slot
  // (zeroed header, payload of 73 bytes for two v6 members, header). Headers last.
  std::string expected;
  int n = 0;
  // n counts every operation, syncs included, from 1. The first line is "TESKAR_V4_IO 1 write 8192
  // 4096".
  auto line = [&](const char* op, std::uint64_t offset, std::size_t length) {
    expected += "TESKAR_V4_IO " + std::to_string(++n) + " " + op + " " + std::to_string(offset) + " " +
                std::to_string(length) + "\n";
  };
  // Each member takes 9 operations here, 18 for both members. Member 0's first header write is
  // therefore operation 19.
  for (int member = 0; member < 2; ++member) {
    line("write", 0x2000, 4096);
    line("write", 0x2002000, 4096);
    line("sync", 0, 0);
    line("write", 0x4002000, 4096);
    line("sync", 0, 0);
    line("write", 0x4003000, 73);
    line("sync", 0, 0);
    line("write", 0x4002000, 4096);
    line("sync", 0, 0);
  }
  // Each member's two header copies, at 0 and 4096, are written only after every member's journal
  // and checkpoint have been synced.
  for (int member = 0; member < 2; ++member) {
    line("write", 0, 4096);
    line("write", 4096, 4096);
    line("sync", 0, 0);
  }
  EXPECT_EQ(r.err, expected);
}

TEST_F(FormatTool, FormatCrashedAtTheFirstHeaderWriteLeavesNoOpenablePool) {
  // "before:19" stops the tool just before member 0's first header write, so no member has a
  // header yet. The tool exits with 86.
  const ProgramResult r = testing::run_program(
      TESKAR_FORMAT_PROGRAM, {"384", (dir / "a.img").string(), (dir / "b.img").string()},
      {{"TESKAR_TEST_V4_CRASH_AT", "before:19"}});
  EXPECT_EQ(r.exit_code, 86);
  EXPECT_EQ(r.out, "");
  // The images were created before the crash, so opening them fails on their content, not on
  // missing files.
  ASSERT_TRUE(std::filesystem::exists(dir / "b.img"));
  // Opening must throw teskar's Error; reaching FAIL means the half-made pool opened.
  try {
    open_v6_images({dir / "a.img", dir / "b.img"}, PoolAccess::ReadWrite);
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "member has no valid pool header");
  }
}

}  // namespace
}  // namespace teskar
