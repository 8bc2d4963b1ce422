// teskar-scrub run as a user runs it: exact output streams and exit codes.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/base/system_error.h"

#include "lib/files/data_checksums.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/crash_harness.h"
#include "tests/support/pool_bytes.h"

namespace teskar {
namespace {

using testing::flip_byte;
using testing::ProgramResult;

ProgramResult scrub(const std::vector<std::string>& members) {
  return testing::run_program(TESKAR_SCRUB_PROGRAM, members);
}

// A v6 pool holding the result of `script` (driver lines).
std::vector<std::string> make_pool(const testing::TempDir& dir, const std::vector<std::string>& script,
                                   testing::CrashPool shape = {}) {
  const auto members = testing::format_crash_pool(dir / "pool", shape);
  const ProgramResult r = testing::run_driver(shape.version, testing::write_script(dir / "script.txt", script), members);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return members;
}

// The physical placement of every block of a file, in logical order.
std::vector<Extent> extents_of(const std::vector<std::string>& members, const std::string& path,
                               std::uint32_t version = 6) {
  const std::vector<std::filesystem::path> paths(members.begin(), members.end());
  const auto pool = version == 5 ? open_v5_images(paths, PoolAccess::ExclusiveReadOnly)
                                 : open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
  std::vector<Extent> extents;
  for (const auto& [logical, extent] : pool->files.at(path).extents) extents.push_back(extent);
  return extents;
}

// Runs `command` with /bin/sh inside a pseudo-terminal (script(1)); returns
// what the terminal showed.
ProgramResult on_terminal(const std::string& command) {
  return testing::run_program("/usr/bin/script", {"-qec", command, "/dev/null"});
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(ScrubTool, ProgressShowsOnATerminalAndNeverInStandardOutputOrAFile) {
  testing::TempDir dir;
  const auto members = make_pool(dir, {"create f", "write f 0 3000000 1", "create g"});
  const ProgramResult plain = scrub(members);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");  // a pipe is no terminal

  const std::string command = quoted(TESKAR_SCRUB_PROGRAM) + " " + quoted(members[0]) + " " + quoted(members[1]);
  const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
  const ProgramResult shown = on_terminal(command + " > " + quoted(out));
  EXPECT_EQ(shown.exit_code, 0) << shown.out;
  EXPECT_EQ(testing::read_text(out), plain.out);
  // The first line shows before any block is read; the last thing drawn
  // clears the line again.
  EXPECT_TRUE(shown.out.starts_with("\r\033[Kverified 0.0 B of 2.9 MiB (0%), ")) << shown.out;
  EXPECT_TRUE(shown.out.ends_with(" left\r\033[K")) << shown.out;

  const ProgramResult hidden = on_terminal(command + " > " + quoted(out) + " 2> " + quoted(err));
  EXPECT_EQ(hidden.exit_code, 0) << hidden.out;
  EXPECT_EQ(hidden.out, "");
  EXPECT_EQ(testing::read_text(err), "");
  EXPECT_EQ(testing::read_text(out), plain.out);
}

TEST(ScrubTool, UsageAndRefusals) {
  testing::TempDir dir;
  ProgramResult r = scrub({"only.img"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n");

  // A healthy v4 pool has no data checksums: nothing to verify, and no
  // damage to report.
  const auto v4 = testing::format_crash_pool(dir / "v4", {4, 2, 512ull << 20});
  r = scrub(v4);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "status: ERROR\nreason: scrub requires a v5 or v6 pool; v4 data blocks carry no checksums to verify\n");

  r = scrub({(dir / "missing0.img").string(), (dir / "missing1.img").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "status: ERROR\nreason: cannot open member image exclusively for scrub: " +
                       (dir / "missing0.img").string() + platform::system_error_suffix(ENOENT) + "\n");
}

TEST(ScrubTool, CleanPoolCountsRegularFilesOnly) {
  testing::TempDir dir;
  const auto members = make_pool(dir, {"mkdir d", "mkdir d/e", "create a", "create d/b", "create d/e/c",
                                       "write d/b 0 100000 1", "write d/e/c 5000 3 2"});
  const ProgramResult r = scrub({members[1], members[0]});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "teskar-scrub: 3 file(s) scanned\nstatus: CLEAN\n");
  EXPECT_EQ(r.err, "");
}

TEST(ScrubTool, FlippedBitIsReportedAtItsBlock) {
  testing::TempDir dir;
  const auto members = make_pool(dir, {"create f", "write f 0 20000 1"});
  const Extent x = extents_of(members, "f").front();
  flip_byte(members[x.member], x.physical_offset + 4096 + 7);  // second block
  const ProgramResult r = scrub(members);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "teskar-scrub: 1 file(s) scanned\n  damaged: file=f member=" + std::to_string(x.member) +
                       " logical=4096 physical=" + std::to_string(x.physical_offset + 4096) +
                       "\nstatus: DAMAGED (1 block(s)); original bytes cannot be recovered without redundancy\n");
}

// A v5 pool is verified against the checksum table at the end of each
// member, with the same lines as a v6 pool.
TEST(ScrubTool, VersionFivePoolIsVerifiedAgainstItsChecksumTable) {
  testing::TempDir dir;
  const auto members = make_pool(dir, {"create a", "create f", "write f 0 20000 1"}, {5, 2, 384ull << 20});
  ProgramResult r = scrub(members);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "teskar-scrub: 2 file(s) scanned\nstatus: CLEAN\n");

  const Extent x = extents_of(members, "f", 5).front();
  flip_byte(members[x.member], x.physical_offset + 7);
  r = scrub(members);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "teskar-scrub: 2 file(s) scanned\n  damaged: file=f member=" + std::to_string(x.member) +
                       " logical=0 physical=" + std::to_string(x.physical_offset) +
                       "\nstatus: DAMAGED (1 block(s)); original bytes cannot be recovered without redundancy\n");
}

TEST(ScrubTool, MoreThanAThousandDamagedBlocks) {
  testing::TempDir dir;
  const auto members = make_pool(dir, {"create big", "write big 0 6144000 3"});  // 1500 blocks
  // Damage every active page of every member so that each block is reported.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> pages;
  {
    const auto pool = open_v6_images({members.begin(), members.end()}, PoolAccess::ExclusiveReadOnly);
    for (std::uint8_t m = 0; m < pool->member_count(); ++m) {
      for (const auto& [group, root] : pool->space[m].checksum_roots) {
        pages.emplace_back(m, v6_page_offset(*pool, m, group, root.slot));
      }
    }
  }
  for (const auto& [m, page] : pages) flip_byte(members[m], page + 200);
  const ProgramResult r = scrub(members);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(testing::count_matches(r.out, "  damaged: file=big "), 1000u);
  EXPECT_TRUE(r.out.ends_with("  ... 500 more damaged block(s)\nstatus: DAMAGED (1500 block(s)); original bytes "
                              "cannot be recovered without redundancy\n"))
      << r.out.substr(r.out.size() - 300);
}

TEST(ScrubTool, StoredPathThatFailsValidationIsCorrupt) {
  testing::TempDir dir;
  const auto members = make_pool(dir, {"create a"});
  for (const auto& m : members) {
    // The first record: code, path length, then the path "a".
    testing::change_bytes(m, 0x2000, 4096, [](Bytes& record) {
      record[20 + 1 + 2] = ':';
      testing::fix_record_checksum(record);
    });
  }
  const ProgramResult r = scrub(members);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "status: CORRUPT\nreason: journal record at offset 8192: invalid Windows path component\n");
}

TEST(ScrubTool, IncompleteFinalCommitIsCorrupt) {
  testing::TempDir dir;
  const auto members = testing::format_crash_pool(dir / "pool", {});
  // Two commits of two members trace 6 operations each; with member 0
  // finishing its share first, after operation 9 only member 0 holds the
  // second record.
  const ProgramResult crashed =
      testing::run_driver(6, testing::write_script(dir / "s.txt", {"create a", "create b"}), members,
                          {{"TESKAR_TEST_V4_CRASH_AT", "after:9"}, {"TESKAR_TEST_V4_MEMBER_ORDER", "0,1"}});
  ASSERT_EQ(crashed.exit_code, 86);
  const ProgramResult r = scrub(members);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "teskar-scrub: 1 file(s) scanned\n");
  EXPECT_EQ(r.err, "status: CORRUPT\nreason: members have an incomplete final journal commit\n");
}

}  // namespace
}  // namespace teskar
