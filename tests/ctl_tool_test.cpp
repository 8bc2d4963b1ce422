// teskarctl run as a user runs it: exact output streams and exit codes. Each
// test has its own drive root, and the tests that manage mounts each use a
// drive letter of their own, since mount-control events are per user.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "lib/core/checksum.h"
#include "lib/core/disk_image.h"
#include "lib/core/random_id.h"
#include "lib/layout/format.h"
#include "lib/layout/geometry.h"
#include "lib/layout/member_header.h"
#include "platform/base/system_error.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;
using testing::TempDir;

// Any command line of no known form prints exactly this text on stderr. The tests compare whole
// streams, so a change to the tool's wording must be made here too.
const std::string kUsage =
    "Usage: teskarctl discover <seed.img> [search-root ...]\n"
    "       teskarctl mount <drive:> <seed.img> [search-root ...]\n"
    "       teskarctl status [<drive:>]\n"
    "       teskarctl unmount <drive:>\n"
    "Searches the seed folder and each drive's Teskar folder by default.\n"
    "Mount control is limited to this user's session.\n";

// 384 MiB, the member size most pools here use.
constexpr std::uint64_t k384 = 384 * kMiB;

// The identities and sizes of a v6 pool whose member images a test writes.
struct TestPool {
  // A fresh random identity for each constructed pool, so two TestPools are distinct pools. A copy
  // of a TestPool keeps the same identities, which MemberThatDisagreesAboutTheManifestIsRefused
  // relies on.
  Identity pool_id = make_random_id();
  // One entry per member in index order, each an identity and a size in bytes.
  PoolManifest manifest;

  // Each size gets its own random member identity, so the number of sizes given is the member
  // count.
  explicit TestPool(const std::vector<std::uint64_t>& sizes) {
    for (std::uint64_t size : sizes) manifest.push_back({make_random_id(), size});
  }
  // The header for member `index`: pool identity, the member's own identity, its index, the member
  // count narrowed to a byte, its size and the whole manifest. `index` must be below the
  // manifest's length, since `manifest[index]` is not checked.
  MemberHeader header(std::uint8_t index) const {
    return {pool_id, manifest[index].identity, index, static_cast<std::uint8_t>(manifest.size()),
            manifest[index].size, manifest};
  }
};

// Writes member `index` of `pool` as a sparse image at `path`.
void write_member(const TestPool& pool, std::uint8_t index, const fs::path& path) {
  // Parents are created so members can sit deep in a tree, as m1 does under pool/sub/deep.
  fs::create_directories(path.parent_path());
  auto image = std::make_unique<DiskImage>(path, ImageMode::CreateNew);
  // The image is grown to the manifest's size, so its length agrees with what its header claims.
  image->resize(pool.manifest[index].size);
  PoolMember member(std::move(image), Hooks::Disabled);
  // Written with the v6 geometry, so every member made here is a v6 member.
  write_member_header(member, pool.header(index), geometry_for_version(6));
}

// Writes a sparse image of `length` bytes whose two header copies are `copy`.
void write_raw_image(const fs::path& path, std::uint64_t length, const Bytes& copy) {
  // The header bytes go at offsets 0 and 4096, the two copies. For example, short.img is 8192
  // bytes long and so holds the two copies and nothing more.
  fs::create_directories(path.parent_path());
  DiskImage image(path, ImageMode::CreateNew);
  image.resize(length);
  image.write(0, copy.data(), copy.size());
  image.write(4096, copy.data(), copy.size());
}

// Two lowercase hex digits per byte, so 0x0a becomes "0a". `digits` has room for the two digits
// and snprintf's terminator.
std::string hex(const Identity& id) {
  std::string text;
  for (std::uint8_t b : id) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// The discovery report expected when member i was found at found[i].
std::string report(const TestPool& pool, const std::vector<std::optional<fs::path>>& found) {
  // The pool line comes first, then one line per member in manifest order, whatever order the
  // members were found in.
  std::string text = "pool: " + hex(pool.pool_id) + "\n";
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Paths are canonicalised because the tool prints resolved paths. Sizes are whole MiB by
    // integer division, so 400 MiB + 4096 bytes prints as "400 MiB".
    text += "member[" + std::to_string(i) + "]: " + (found[i] ? fs::canonical(*found[i]).string() : "MISSING") +
            " (" + std::to_string(pool.manifest[i].size / kMiB) + " MiB)\n";
  }
  return text;
}

// The line after the report of a pool with `missing` of `count` members not
// found.
std::string degraded_line(std::size_t missing, std::size_t count) {
  // The exact advice line, with the counts filled in. With 1 of 3 members missing it reads
  // "degraded: 1 of 3 members missing; …".
  return "degraded: " + std::to_string(missing) + " of " + std::to_string(count) +
         " members missing; a read-only mount of the rest is possible (teskarctl mount -o degraded <drive:> "
         "<seed.img>, mount -o degraded); files with data on a missing member cannot be read\n";
}

class CtlTool : public ::testing::Test {
 protected:
  ProgramResult ctl(const std::vector<std::string>& args) { return run_from(TESKARCTL_PROGRAM, args); }

  // Every run gets the test's own drive root, so drive letters map to folders under `drives`.
  // FAKE_TESKAR_MOUNT tells a fake teskar-mount how to behave, and it is empty unless a mount test
  // sets it.
  ProgramResult run_from(const fs::path& program, const std::vector<std::string>& args,
                         const std::string& fake_mode = "") {
    return testing::run_program(program.string(), args,
                                {{"TESKAR_DRIVE_ROOT", drives.string()}, {"FAKE_TESKAR_MOUNT", fake_mode}});
  }

  TempDir dir;
  // Declared after `dir` so it is initialised from an existing temporary folder.
  const fs::path drives = dir / "drives";
};

TEST_F(CtlTool, CommandLinesOfNoKnownFormPrintTheUsage) {
  // The cases are no arguments, an unknown command, a command in the wrong case, too few arguments
  // and too many. Each must exit 2 with nothing on stdout.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"help"},
      {"Discover", "seed.img"},
      {"discover"},
      {"mount"},
      {"mount", "V:"},
      {"status", "V:", "W:"},
      {"unmount"},
      {"unmount", "V:", "seed.img"},
  };
  for (const auto& args : cases) {
    const ProgramResult r = ctl(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage) << ::testing::PrintToString(args);
  }
}

TEST_F(CtlTool, DriveMustBeOneLetterAndAColon) {
  // A missing colon, two letters, a trailing backslash, a digit, the colon first, an empty string,
  // non-ASCII bytes, and '@' and '[', the ASCII characters just before 'A' and just after 'Z'.
  for (const std::string drive : {"V", "VV", "V:\\", "1:", ":V", "", "\xC3\x84:", "@:", "[:"}) {
    // The mount case names a seed that does not exist, so the drive must be checked before the
    // seed is read.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status", drive}, {"unmount", drive}, {"mount", drive, (dir / "missing.img").string()}}) {
      const ProgramResult r = ctl(args);
      EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "teskarctl: drive must be a letter such as V:\n") << ::testing::PrintToString(args);
    }
  }
}

TEST_F(CtlTool, UnmanagedDriveIsReportedInUpperCase) {
  // A lower-case letter is reported upper-cased. The status of an unmanaged drive goes to stdout,
  // while the unmount refusal goes to stderr.
  ProgramResult r = ctl({"status", "n:"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "N: not managed\n");
  EXPECT_EQ(r.err, "");
  r = ctl({"unmount", "N:"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "teskarctl: no managed Teskar mount on this drive in this logon session\n");
}

TEST_F(CtlTool, FindsMembersInTheSeedFolderDriveFoldersAndSearchRoots) {
  const TestPool pool({k384, k384, k384, k384, 400 * kMiB});
  // The seed folder, a nested folder below it (so the seed folder is walked recursively), drive
  // K's Teskar folder, a folder given as a search root, and a file given as a search root.
  const std::vector<fs::path> paths = {dir / "pool" / "m0.img", dir / "pool" / "sub" / "deep" / "m1.img",
                                       drives / "K" / "Teskar" / "m2.img", dir / "roots" / "folder" / "m3.img",
                                       dir / "roots" / "m4.img"};
  for (std::uint8_t i = 0; i < paths.size(); ++i) write_member(pool, i, paths[i]);
  // Things to pass by: another pool's members, a small file, a large file of zeros, a drive without a Teskar folder.
  const TestPool other({k384, k384});
  write_member(other, 0, dir / "pool" / "foreign0.img");
  write_member(other, 1, drives / "K" / "Teskar" / "foreign1.img");
  std::ofstream(dir / "pool" / "notes.txt") << "not a member";
  DiskImage(dir / "pool" / "zeros.img", ImageMode::CreateNew).resize(k384);
  // Drive L has no Teskar folder; it is only passed by.
  fs::create_directories(drives / "L");

  ProgramResult r = ctl({"discover", paths[0].string(), (dir / "roots" / "folder").string(), paths[4].string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // All five members are found, each at the path it was written to.
  EXPECT_EQ(r.out, report(pool, {paths[0], paths[1], paths[2], paths[3], paths[4]}));
  EXPECT_EQ(r.err, "");

  // A search root given that is not there is a mistake, named; nothing of
  // the discovery is printed.
  r = ctl({"discover", paths[0].string(), (dir / "roots" / "folder").string(), (dir / "nowhere").string(),
           paths[4].string()});
  // The missing root fails the whole run with exit 1 and empty stdout, even though every member
  // could be found.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "teskarctl: cannot read search root: " + (dir / "nowhere").string() +
                       platform::system_error_suffix(ENOENT) + "\n");
}

TEST_F(CtlTool, FileReachedByManyPathsCountsOnce) {
  const TestPool pool({k384, k384});
  const fs::path m0 = dir / "pool" / "m0.img", m1 = dir / "pool" / "m1.img";
  write_member(pool, 0, m0);
  write_member(pool, 1, m1);
  fs::create_directories(dir / "pool" / "sub");
  fs::create_directories(dir / "other");
  // A symlink, a hard link, drive K as a link to the pool folder, and a path through ".." all lead
  // to files already met. Each must count once and must not set off the duplicate-identity
  // refusal.
  fs::create_symlink(m1, dir / "other" / "link.img");
  fs::create_hard_link(m1, dir / "other" / "hard.img");
  fs::create_directories(drives);
  fs::create_directory_symlink(dir / "pool", drives / "K");

  const ProgramResult r = ctl({"discover", m0.string(), (dir / "pool").string(),
                               (dir / "pool" / "sub" / ".." / "m1.img").string(), (dir / "other").string(),
                               (dir / "other" / "hard.img").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, report(pool, {m0, m1}));
  EXPECT_EQ(r.err, "");
}

TEST_F(CtlTool, SeedReachedThroughALinkIsReportedByItsTarget) {
  const TestPool pool({k384, k384});
  const fs::path m0 = dir / "pool" / "m0.img", m1 = dir / "pool" / "m1.img";
  write_member(pool, 0, m0);
  write_member(pool, 1, m1);
  fs::create_directories(dir / "links");
  fs::create_symlink(m0, dir / "links" / "seed.img");

  // The seed is given only through the link.
  const ProgramResult r = ctl({"discover", (dir / "links" / "seed.img").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, report(pool, {m0, m1}));  // the seed folder searched is the target's
}

TEST_F(CtlTool, CopyOfAMemberInAnotherSearchedFolderIsRefused) {
  const TestPool pool({k384, k384});
  const fs::path m0 = dir / "pool" / "m0.img";
  write_member(pool, 0, m0);
  write_member(pool, 1, dir / "pool" / "m1.img");
  // Same bytes, same member identity, different file.
  write_member(pool, 1, dir / "backup" / "m1-copy.img");  // same bytes, another file

  ProgramResult r = ctl({"discover", m0.string()});
  // Only the seed folder and drive folders are searched by default, so the copy is not seen.
  EXPECT_EQ(r.exit_code, 0) << r.err;  // the copy's folder is not searched

  // Both files are named, the member first found first.
  const auto refusal = [&](const fs::path& copy) {
    return "teskarctl: two paths claim the same pool member identity: " +
           fs::weakly_canonical(dir / "pool" / "m1.img").string() + " and " + fs::weakly_canonical(copy).string() +
           " (move the copy out of the folders searched)\n";
  };
  // The copy is met whether its folder or the file itself is given as a root. The member in the
  // seed folder is named first either way.
  for (const std::string& root : {(dir / "backup").string(), (dir / "backup" / "m1-copy.img").string()}) {
    r = ctl({"discover", m0.string(), root});
    EXPECT_EQ(r.exit_code, 1) << root;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(dir / "backup" / "m1-copy.img"));
  }
  fs::create_directories(drives / "K");
  // Renamed into drive K's Teskar folder, the copy is found without any root being given.
  fs::rename(dir / "backup", drives / "K" / "Teskar");
  r = ctl({"discover", m0.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, refusal(drives / "K" / "Teskar" / "m1-copy.img"));

  // A sparse backup below the seed's folder is met by the folder's own walk.
  fs::rename(drives / "K" / "Teskar", dir / "pool" / "sub");
  r = ctl({"discover", m0.string()});
  EXPECT_EQ(r.exit_code, 1);
  // Only that both paths are named is checked here, not their order.
  EXPECT_NE(r.err.find(fs::weakly_canonical(dir / "pool" / "sub" / "m1-copy.img").string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fs::weakly_canonical(dir / "pool" / "m1.img").string()), std::string::npos) << r.err;
}

TEST_F(CtlTool, MissingMemberIsReportedWithItsManifestSize) {
  // Sizes that are not whole MiB, so the printed size rounds down.
  const TestPool pool({k384, 400 * kMiB + 4096, 1024 * kMiB + 8192});
  const fs::path m0 = dir / "pool" / "m0.img", m2 = dir / "pool" / "m2.img";
  write_member(pool, 0, m0);
  write_member(pool, 2, m2);

  const ProgramResult r = ctl({"discover", m2.string()});
  // A missing member exits 2 with the report on stdout and the degraded advice on stderr.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, report(pool, {m0, std::nullopt, m2}));
  EXPECT_NE(r.out.find("member[1]: MISSING (400 MiB)\n"), std::string::npos);
  EXPECT_EQ(r.err, degraded_line(1, 3));  // advice, apart from the lines scripts read
}

TEST_F(CtlTool, MemberThatDisagreesAboutTheManifestIsRefused) {
  const TestPool pool({k384, k384});
  write_member(pool, 0, dir / "pool" / "m0.img");
  TestPool odd = pool;
  // Same pool and member identities, but member 1's size in the manifest differs by one block.
  odd.manifest[1].size += 4096;
  write_member(odd, 1, dir / "pool" / "m1.img");

  const ProgramResult r = ctl({"discover", (dir / "pool" / "m0.img").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "teskarctl: matching pool ID has a different member manifest\n");
}

TEST_F(CtlTool, SeedThatIsNoCurrentV6MemberIsRefused) {
  const TestPool v4_pool({512 * kMiB, 512 * kMiB});
  // A header valid for v4 geometry, which a v6 tool must still refuse.
  write_raw_image(dir / "v4.img", 512 * kMiB, encode_member_header(v4_pool.header(0), geometry_for_version(4)));

  const TestPool pool({k384, k384});
  Bytes earlier = encode_member_header(pool.header(0), geometry_for_version(6));
  // The layout revision is zeroed, then the checksum is recomputed with its own field zeroed
  // first. The header therefore still checks, and it is refused on its revision alone.
  earlier[header_format::kLayoutRevision] = 0;
  store_u32(earlier, header_format::kChecksum, 0);
  store_u32(earlier, header_format::kChecksum, fnv1a32(earlier));
  write_raw_image(dir / "earlier.img", k384, earlier);
  // Both header copies are present, but the file is far shorter than its manifest size.
  write_raw_image(dir / "short.img", 8192, encode_member_header(pool.header(1), geometry_for_version(6)));
  fs::create_directories(dir / "folder.img");

  // Opening a FIFO for reading blocks until a writer appears, so the tool must refuse it by its
  // file type before opening it.
  ASSERT_EQ(::mkfifo((dir / "fifo.img").c_str(), 0600), 0);  // must not wait for a writer

  // The fixed text comes first; then the seed, and why it could not be read at all.
  const struct {
    const char* seed;
    std::string reason;
  } cases[] = {
      {"v4.img", ""},
      {"earlier.img", ""},
      {"short.img", ""},
      {"folder.img", " (not a regular file)"},
      {"fifo.img", " (not a regular file)"},
      {"missing.img", platform::system_error_suffix(ENOENT)},
  };
  for (const auto& c : cases) {
    const ProgramResult r = ctl({"discover", (dir / c.seed).string()});
    EXPECT_EQ(r.exit_code, 1) << c.seed;
    EXPECT_EQ(r.out, "") << c.seed;
    EXPECT_EQ(r.err, "teskarctl: seed is not a valid current v6 member image: " + (dir / c.seed).string() + c.reason + "\n");
  }
}

// Mount tests run a copy of teskarctl from a folder of their own, so that the
// teskar-mount beside it is the one the test puts there.
class CtlMount : public CtlTool {
 protected:
  // None leaves no teskar-mount beside the copy. Fake copies in the fake program. NotExecutable
  // writes a script with only owner read and write permission.
  enum class StandIn { None, Fake, NotExecutable };

  // Each mount test starts with both members present and removes one itself where needed.
  void SetUp() override {
    write_member(pool, 0, m0);
    write_member(pool, 1, m1);
  }
  void TearDown() override {
    // Unmounts through the copy whenever a test ended with a mount still recorded.
    if (mounted_letter) run_from(ctl_copy, {"unmount", *mounted_letter});  // leave no fake behind
  }

  void install(StandIn stand_in) {
    fs::create_directories(dir / "bin");
    // skip_existing lets install run twice in one test, as
    // TeskarMountMustBeAProgramBesideTeskarctl does.
    fs::copy_file(TESKARCTL_PROGRAM, ctl_copy, fs::copy_options::skip_existing);
    const fs::path mount = dir / "bin" / "teskar-mount";
    if (stand_in == StandIn::Fake) fs::copy_file(FAKE_TESKAR_MOUNT_PROGRAM, mount);
    if (stand_in == StandIn::NotExecutable) std::ofstream(mount) << "#!/bin/sh\nexit 0\n";
    if (stand_in == StandIn::NotExecutable) fs::permissions(mount, fs::perms::owner_read | fs::perms::owner_write);
  }
  ProgramResult mount(const std::string& drive, const std::string& fake_mode = "") {
    // Always seeds with m0, so m1 must be found in the seed folder.
    return run_from(ctl_copy, {"mount", drive, m0.string()}, fake_mode);
  }

  const TestPool pool{{k384, k384}};
  const fs::path m0 = dir / "pool" / "m0.img", m1 = dir / "pool" / "m1.img";
  const fs::path ctl_copy = dir / "bin" / "teskarctl";
  // Set once a mount succeeds and reset after a successful unmount, so TearDown knows whether to
  // unmount.
  std::optional<std::string> mounted_letter;
};

TEST_F(CtlMount, IncompleteMemberSetIsNotMounted) {
  fs::remove(m1);
  install(StandIn::Fake);
  const ProgramResult r = mount("H:", "exit:0");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report(pool, {m0, std::nullopt}) + degraded_line(1, 2));
  EXPECT_EQ(r.err, "teskarctl: member set is incomplete\n");
  // No log means the fake was never started: an incomplete set is refused before any launch, even
  // with the report printed.
  EXPECT_FALSE(fs::exists(drives / "H.log"));
}

TEST_F(CtlMount, DegradedOptionStartsTeskarMountWithTheMembersFound) {
  fs::remove(m0);
  install(StandIn::Fake);
  const ProgramResult r = run_from(ctl_copy, {"mount", "-o", "ro,degraded", "K:", m1.string()}, "exit:3");
  EXPECT_EQ(r.out, report(pool, {std::nullopt, m1}));
  const std::string log = testing::read_text(drives / "K.log");
  // The log's first line shows the options passed through unchanged, with only the member found,
  // by canonical path.
  EXPECT_EQ(log.substr(0, log.find("\n")), "args: -o ro,degraded K: " + fs::canonical(m1).string());
  // What teskar-mount logged precedes teskarctl's own message.
  EXPECT_EQ(r.err, log + "teskarctl: teskar-mount exited before becoming ready (exit 3)\n");
}

TEST_F(CtlMount, TeskarMountMustBeAProgramBesideTeskarctl) {
  install(StandIn::None);
  ProgramResult r = mount("H:");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report(pool, {m0, m1}));
  EXPECT_EQ(r.err, "teskarctl: teskar-mount is missing beside teskarctl\n");

  // A folder at the program's path counts as missing.
  fs::create_directory(dir / "bin" / "teskar-mount");  // a folder is no program
  r = mount("H:");
  EXPECT_EQ(r.err, "teskarctl: teskar-mount is missing beside teskarctl\n");

  fs::remove(dir / "bin" / "teskar-mount");
  install(StandIn::NotExecutable);
  r = mount("H:");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report(pool, {m0, m1}));
  EXPECT_EQ(r.err, "teskarctl: cannot start teskar-mount\n");
}

TEST_F(CtlMount, EarlyExitOfTeskarMountIsReportedWithItsCode) {
  install(StandIn::Fake);
  // Given as "j:", the fake's log is J.log, so the letter reaches teskar-mount upper-cased.
  const ProgramResult r = mount("j:", "exit:3");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report(pool, {m0, m1}));
  const std::string log = testing::read_text(drives / "J.log");
  // What the mount logged in this run comes first, so the user sees why.
  EXPECT_EQ(r.err, log + "teskarctl: teskar-mount exited before becoming ready (exit 3)\n");
  // The fake logs its arguments (members in index order, canonical), its stdin and whether it
  // leads its session, then its pid.
  EXPECT_EQ(log.substr(0, log.find("pid: ")), "args: J: " + fs::canonical(m0).string() + " " +
                                                 fs::canonical(m1).string() +
                                                 "\nstdin: /dev/null\nsession leader: yes\n");
}

TEST_F(CtlMount, MountStatusAndUnmountFollowTheMountControlEvent) {
  install(StandIn::Fake);
  ProgramResult r = mount("P:", "ready");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  mounted_letter = "P:";
  const std::string expected_report = report(pool, {m0, m1});
  ASSERT_EQ(r.out.substr(0, expected_report.size()), expected_report);
  std::smatch match;
  const std::string last_line = r.out.substr(expected_report.size());
  // Captures the process number and the mount point from the last line.
  ASSERT_TRUE(
      std::regex_match(last_line, match, std::regex("mounted at P: \\(process ([0-9]+)\\)\nMount point: (.*)\n")))
      << last_line;
  EXPECT_EQ(r.err, "");
  // The pid printed must be the one the fake logged.
  EXPECT_NE(testing::read_text(drives / "P.log").find("pid: " + match[1].str() + "\n"), std::string::npos);

  r = run_from(ctl_copy, {"status", "p:"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(match[2].str(), (drives / "P").string());
  EXPECT_EQ(r.out, "P: mounted\nMount point: " + (drives / "P").string() + "\n");

  // A second mount on a managed drive still prints the report, then refuses.
  r = mount("P:", "ready");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, expected_report);
  EXPECT_EQ(r.err, "teskarctl: drive already has a managed Teskar mount\n");

  r = run_from(ctl_copy, {"unmount", "P:"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unmounted P:\n");
  mounted_letter.reset();
  // The fake logs that it received the stop request.
  EXPECT_NE(testing::read_text(drives / "P.log").find("stop request: 1\n"), std::string::npos);

  r = run_from(ctl_copy, {"status", "P:"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "P: not managed\n");
  r = run_from(ctl_copy, {"unmount", "P:"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "teskarctl: no managed Teskar mount on this drive in this logon session\n");
}

}  // namespace
}  // namespace teskar
