// A pool that lost members, as its user meets it: a degraded mount serves
// every file that has no byte on a missing member and refuses the rest with
// EIO; teskar-check lists what is lost; teskar-scrub tells lost blocks from
// damaged ones; teskarctl says that a degraded mount is possible. Nothing
// writes a byte to the members left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <sstream>

#include "lib/core/disk_image.h"
#include "lib/layout/testing/placed_pool.h"
#include "tests/support/mounted_pool_test.h"
#include "tests/support/run_program.h"

namespace teskar {
namespace {

using testing::PlacedPool;
using testing::ProgramResult;
using testing::run_program;

// mount() takes strings, so the placed member paths are copied into them.
std::vector<std::string> strings(const testing::Paths& paths) {
  return std::vector<std::string>(paths.begin(), paths.end());
}

// Reads the whole file at `path` through the mount: its bytes, or the errno
// of the read that failed.
struct ReadResult {
  Bytes bytes;
  int error = 0;
};

// Reads in 64 KiB pieces until end of file or the first failing read; bytes read before a failure
// are kept, which lets the EIO case check them as a prefix of the file.
ReadResult read_through_mount(const std::filesystem::path& path) {
  ReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // If the open itself fails there are no bytes and the errno of the open is returned.
  if (fd < 0) return {{}, errno};
  Bytes buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    // Appends only the n bytes this read returned, not the whole buffer.
    result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return result;
}

class DegradedMount : public testing::MountedPoolTest<> {};

TEST_F(DegradedMount, ServesEveryFileOfTheMembersPresentAndFailsTheRestWithEio) {
  struct Case {
    std::uint32_t version;
    std::size_t count;
    std::set<std::uint8_t> missing;
    std::vector<std::string> options;  // before the drive
  };
  // Covers v6 with one and with two of four members missing, v5 with the "-o degraded" spelling,
  // and v4 with the first member missing; each missing index is below the case's count.
  const Case cases[] = {
      {6, 3, {2}, {"--degraded"}},
      {6, 4, {0, 3}, {"--degraded"}},
      {5, 3, {1}, {"-o", "degraded", "--images-v5"}},
      {4, 3, {0}, {"--degraded", "--images-v4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " of " + std::to_string(c.count));
    PlacedPool placed(c.version, c.count);
    placed.lose(c.missing);
    // Member fingerprints are taken before mounting so that, after the mount stops, they show no
    // byte was written.
    const auto before = placed.fingerprints();
    auto mount = this->mount(strings(placed.paths), c.options);
    ASSERT_TRUE(mount->running()) << mount->err();
    // Each missing member is announced on the mount's standard output by index and path.
    for (std::uint8_t m : c.missing) {
      EXPECT_NE(mount->out().find("Degraded: member[" + std::to_string(m) + "]: " + placed.paths[m].string() +
                                  " is missing"),
                std::string::npos)
          << mount->out();
    }
    std::set<std::string> listed;
    // The listing must name every file, lost or not, and each file must report its full size.
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      listed.insert(entry.path().filename().string());
    }
    std::set<std::string> expected_names;
    for (const auto& [path, file] : placed.files) expected_names.insert(path);
    EXPECT_EQ(listed, expected_names);
    for (const auto& [path, file] : placed.files) {
      SCOPED_TRACE(path);
      EXPECT_EQ(std::filesystem::file_size(folder() / path), file.content.size());
      const ReadResult read = read_through_mount(folder() / path);
      // Gives a missing member holding some of this file's data, or nothing if all of it is on
      // members present.
      const std::optional<std::uint8_t> lost_on = placed.first_missing(path, c.missing);
      if (!lost_on) {
        EXPECT_EQ(read.error, 0);
        EXPECT_TRUE(read.bytes == file.content);
        continue;
      }
      EXPECT_EQ(read.error, EIO);
      // No byte handed out may differ from the file's.
      EXPECT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), file.content.begin()));
      EXPECT_LT(read.bytes.size(), file.content.size());
      // Some member of `missing` is named; the kernel may have read ahead.
      EXPECT_NE(mount->err().find("teskar: file data is on a missing member: " + path + " (member["),
                std::string::npos)
          << mount->err();
    }
    // Creating a file through the mount must fail, since the degraded mount is read-only.
    EXPECT_NE(sh("touch \"$M/new\"").exit_code, 0);
    EXPECT_EQ(mount->stop(), 0) << mount->err();
    EXPECT_EQ(placed.fingerprints(), before);
  }
}

// A degraded mount's online scrub verifies what the members present hold
// and reports the blocks on the missing one as lost, exactly as the offline
// scrub of the same members does; its status names the missing member as
// missing, by index and identity, never as a path.
TEST_F(DegradedMount, OnlineScrubAndStatusTellWhatTheOfflineScrubTells) {
  PlacedPool placed(6, 3);
  placed.lose({2});
  // Picks b unless b's first member is the missing one, in which case c is used, so the corrupted
  // block is meant to sit on a member present.
  const std::string on_present = placed.members_of("b")[0] != 2 ? "b" : "c";
  const Extent extent = placed.files[on_present].extents.begin()->second;
  // Flips the low bit of the first byte of that file's first extent, making one damaged block
  // beside the lost ones.
  testing::change_bytes(placed.paths[extent.member], extent.physical_offset, 1, [](Bytes& b) { b[0] ^= 1; });
  std::vector<std::string> args{"--degraded"};
  for (const auto& p : placed.paths) args.push_back(p.string());
  const ProgramResult offline = run_program(TESKAR_SCRUB_PROGRAM, args);
  // Offline scrub exits 2 and reports lost blocks; its output becomes the reference the online
  // scrub must match byte for byte.
  ASSERT_EQ(offline.exit_code, 2) << offline.err;
  ASSERT_NE(offline.out.find("  lost: file="), std::string::npos) << offline.out;

  auto mount = this->mount(strings(placed.paths), {"--degraded"});
  ASSERT_TRUE(mount->running()) << mount->err();
  // Runs scrub against the mounted drive P: rather than the member images.
  const ProgramResult online = run_in_drives(TESKAR_SCRUB_PROGRAM, {"P:"});
  EXPECT_EQ(online.exit_code, offline.exit_code) << online.err;
  EXPECT_EQ(online.out, offline.out);
  const ProgramResult status = run_in_drives(TESKARCTL_PROGRAM, {"status", "P:"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // The missing member appears by index with a 32-hex-digit identity, at the start of a line.
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\nMember 2: missing \\(identity [0-9a-f]{32}\\), ")))
      << status.out;
  // The missing member's path must not appear anywhere in the status, while present members are
  // shown with their paths.
  EXPECT_EQ(status.out.find(placed.paths[2].string()), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Member 0: " + placed.paths[0].string() + ", "), std::string::npos) << status.out;
}

TEST_F(DegradedMount, APlainMountOfAnIncompletePoolFailsAndPointsToTheOption) {
  PlacedPool placed(6, 3);
  placed.lose({1});
  const auto before = placed.fingerprints();
  // Both refused mounts below must end their standard error with this hint.
  const std::string hint =
      "teskar-mount: 1 of 3 members are missing; --degraded (or -o degraded) serves the files of the members "
      "present, read-only\n";
  struct Case {
    const char* name;
    std::vector<std::string> images;
    std::string first_line;
  };
  // Naming the lost image fails when it cannot be opened; leaving it out fails the manifest match;
  // both still get the hint.
  const Case cases[] = {
      {"the lost image named", strings(placed.paths),
       "teskar-mount: cannot open member image: " + placed.paths[1].string()},
      {"only the images present", {placed.paths[0].string(), placed.paths[2].string()},
       "teskar-mount: members do not match pool manifest\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"P:"};
    args.insert(args.end(), c.images.begin(), c.images.end());
    // The drive root points the mount at the fixture's drives directory.
    const ProgramResult r = run_program(TESKAR_MOUNT_PROGRAM, args, {{"TESKAR_DRIVE_ROOT", drives.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(c.first_line)) << r.err;
    EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
  }
  // A pool whose members are all there but refused for another reason gets
  // no hint.
  EXPECT_EQ(placed.fingerprints(), before);
  PlacedPool whole(6, 3);
  // Zeroing the first 8192 bytes of member 0 of a complete pool is refused with exactly the header
  // message, with no hint appended.
  testing::write_bytes(whole.paths[0], 0, Bytes(8192, 0));
  std::vector<std::string> args{"P:"};
  for (const auto& p : whole.paths) args.push_back(p.string());
  const ProgramResult r = run_program(TESKAR_MOUNT_PROGRAM, args, {{"TESKAR_DRIVE_ROOT", drives.string()}});
  EXPECT_EQ(r.err, "teskar-mount: member has no valid pool header\n");
}

TEST(DegradedTools, ADegradedMountRefusesForeignAndStaleMembersAndWritesNothing) {
  PlacedPool placed(6, 3);
  const testing::Paths& p = placed.paths;
  const std::filesystem::path stale = placed.dir / "stale1.img";
  // The copy is taken before the three later files are created, so it lags behind members 0 and 2.
  testing::copy_sparse(p[1], stale);
  {
    auto pool = testing::open_complete(6, p, PoolAccess::ReadWrite);
    // The scope closes the pool before the other members are built and the mounts run.
    for (int k = 0; k < 3; ++k) create_file(*pool, "later" + std::to_string(k), 0);
  }
  PlacedPool other(6, 2);
  // With member 2 lost, each case is a degraded mount in which the image standing for member 1
  // does not belong.
  placed.lose({2});
  testing::TempDir drives;
  struct Case {
    const char* name;
    std::vector<std::string> images;
    std::string err;
  };
  const Case cases[] = {
      {"a member of another pool", {p[0].string(), other.paths[1].string(), p[2].string()},
       "teskar-mount: members do not match pool manifest\n"},
      {"a stale copy of a member", {p[0].string(), stale.string(), p[2].string()},
       "teskar-mount: v4 journal copies have different histories\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = placed.fingerprints();
    std::vector<std::string> args{"--degraded", "P:"};
    args.insert(args.end(), c.images.begin(), c.images.end());
    // This test has no fixture, so it uses a drive root of its own.
    const ProgramResult r = run_program(TESKAR_MOUNT_PROGRAM, args, {{"TESKAR_DRIVE_ROOT", drives.path().string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    // A refused mount prints nothing on standard output and writes nothing to the members.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(placed.fingerprints(), before);
  }
}

TEST(DegradedTools, CheckListsTheLostFilesExactly) {
  PlacedPool placed(6, 4);
  const std::set<std::uint8_t> missing = {1, 2};
  placed.lose(missing);
  const auto before = placed.fingerprints();
  std::vector<std::string> args{"--list-lost"};
  for (const auto& p : placed.paths) args.push_back(p.string());
  const ProgramResult r = run_program(TESKAR_CHECK_PROGRAM, args);
  std::ostringstream expected;
  // The expected report is built in placed.files order: the header, one line per missing member
  // with its path, one "lost" line per file with lost bytes, and then the totals.
  expected << "teskar-check: lost-data listing, read-only\nformat: v6\nmembers: 2/4 present\n"
           << "  member[1]: missing (" << placed.paths[1].string() << ")\n"
           << "  member[2]: missing (" << placed.paths[2].string() << ")\n";
  std::uint64_t whole = 0, whole_bytes = 0, lost_files = 0, lost_bytes = 0;
  for (const auto& [path, file] : placed.files) {
    const std::uint64_t lost = placed.lost_bytes(path, missing);
    // A file with no byte on a missing member counts as whole and adds its full size to
    // whole_bytes.
    if (lost == 0) {
      whole += 1;
      whole_bytes += file.content.size();
      continue;
    }
    expected << "lost: file=" << path << " size=" << file.content.size() << " lost_bytes=" << lost << "\n";
    lost_files += 1;
    lost_bytes += lost;
  }
  expected << "whole_files: " << whole << " bytes=" << whole_bytes << "\n"
           << "lost_files: " << lost_files << " lost_bytes=" << lost_bytes << "\n";
  // The layout must produce both lost and whole files, or the exact-match check would prove
  // little.
  EXPECT_GT(lost_files, 0u);
  EXPECT_GT(whole, 0u);
  EXPECT_EQ(r.out, expected.str());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(placed.fingerprints(), before);

  // A member of another pool among them is refused as the complete open
  // refuses it, and nothing is listed.
  PlacedPool other(6, 3);
  // args[0] is "--list-lost", so args[2] is member 1's path; it is replaced with member 1 of
  // another pool.
  args[2] = other.paths[1].string();
  const ProgramResult foreign = run_program(TESKAR_CHECK_PROGRAM, args);
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(foreign.err, "status: CORRUPT\nreason: members do not match pool manifest\n");
  // A foreign member gives exit code 3, the reason on standard error, and no listing.
  EXPECT_EQ(foreign.exit_code, 3);
}

TEST(DegradedTools, ScrubReportsLostBlocksApartFromDamage) {
  PlacedPool placed(6, 3);
  const std::set<std::uint8_t> missing = {2};
  placed.lose(missing);
  std::vector<std::string> args{"--degraded"};
  for (const auto& p : placed.paths) args.push_back(p.string());
  std::uint64_t lost_blocks = 0;
  // Lost bytes are counted in 4096-byte blocks: 8192 lost bytes of a file add 2.
  for (const auto& [path, file] : placed.files) lost_blocks += placed.lost_bytes(path, missing) / 4096;
  ASSERT_GT(lost_blocks, 0u);
  const ProgramResult clean = run_program(TESKAR_SCRUB_PROGRAM, args);
  EXPECT_EQ(clean.exit_code, 2) << clean.err;
  EXPECT_NE(clean.out.find("  lost: file="), std::string::npos) << clean.out;
  EXPECT_EQ(clean.out.find("damaged:"), std::string::npos) << clean.out;
  // Loss alone still gives exit code 2, with no damaged line, and the status line closes the
  // output.
  EXPECT_TRUE(clean.out.ends_with("status: LOST (" + std::to_string(lost_blocks) +
                                  " block(s) on missing members); every block of the members present is intact\n"))
      << clean.out;

  // Damage on a member present is damage, beside the loss.
  const std::string on_present = placed.members_of("b")[0] != 2 ? "b" : "c";
  const Extent extent = placed.files[on_present].extents.begin()->second;
  // Makes sure the chosen extent is on a member present, so that the flipped byte counts as damage
  // and not as loss.
  ASSERT_NE(extent.member, 2);
  testing::change_bytes(placed.paths[extent.member], extent.physical_offset, 1, [](Bytes& b) { b[0] ^= 1; });
  const ProgramResult damaged = run_program(TESKAR_SCRUB_PROGRAM, args);
  EXPECT_EQ(damaged.exit_code, 2);
  // The damaged block is named by file, member and the extent's physical offset.
  EXPECT_NE(damaged.out.find("  damaged: file=" + on_present + " member=" + std::to_string(extent.member) +
                             " logical=0 physical=" + std::to_string(extent.physical_offset) + "\n"),
            std::string::npos)
      << damaged.out;
  // Lost blocks are still reported beside the damage but left out of the damage count, which is
  // the one flipped block.
  EXPECT_NE(damaged.out.find("  lost: " + std::to_string(lost_blocks) +
                             " block(s) on missing members, not counted as damage\nstatus: DAMAGED (1 block(s))"),
            std::string::npos)
      << damaged.out;
}

TEST(DegradedTools, DiscoverSaysThatADegradedMountIsPossible) {
  PlacedPool placed(6, 3);
  placed.lose({2});
  testing::TempDir drives;
  // Discovery is given only member 0 and finds the rest from it.
  const ProgramResult r = run_program(TESKARCTL_PROGRAM, {"discover", placed.paths[0].string()},
                                      {{"TESKAR_DRIVE_ROOT", drives.path().string()}});
  // Exit code 2 with member 2 marked MISSING, and standard error explains how to mount the rest
  // read-only.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.out.find("member[2]: MISSING"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "degraded: 1 of 3 members missing; a read-only mount of the rest is possible "
                   "(teskarctl mount -o degraded <drive:> <seed.img>, mount -o degraded); files with "
                   "data on a missing member cannot be read\n");
}

}  // namespace
}  // namespace teskar
