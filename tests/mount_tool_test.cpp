// teskar-mount run as a user runs it: a pool formatted by teskar-format,
// mounted through FUSE, and used with ordinary programs. Every test has its
// own drive root and its own drive letter (the mount-control events are per
// user, and the tests of this binary may run at the same time).
//
// Drive letters: J, K, L, M, N, O, Q, R, S, T, U, V, W, X, Y and Z, one per test.
//
// These tests need /dev/fuse (tests/support/mounted_pool_test.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/session/named_event.h"
#include "tests/support/managed_mount_guard.h"
#include "tests/support/mounted_pool_test.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/wait.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::MountProcess;
using testing::ProgramResult;

// Every call names its drive letter first.
class MountTool : public testing::MountedPoolTest<> {
 protected:
  // A pool of two members named `prefix`0.img and `prefix`1.img, formatted
  // with the option `version` when given.
  std::vector<std::string> format(const std::string& prefix = "m", const std::string& version = "") {
    // An empty `version` leaves the options unset, so the base fixture formats with its default; a
    // non-empty one such as "--v5" becomes the only option.
    testing::PoolFormat how{.prefix = prefix};
    if (!version.empty()) how.options = {version};
    return MountedPoolTest::format(how);
  }
  // `args` goes to mount_with unchanged, so it carries the whole command line after the program,
  // drive argument included, as in the shutdown-event test's {"y:", image, image}.
  std::unique_ptr<MountProcess> mount(char letter, const std::vector<std::string>& args) {
    return mount_with(letter, args);
  }
  // teskar-mount [`option`] L: `images`.
  std::unique_ptr<MountProcess> mount(char letter, const std::vector<std::string>& images, const std::string& option) {
    // An empty option adds no argument at all, instead of an empty string that teskar-mount would
    // receive as one more word on its command line.
    if (option.empty()) return MountedPoolTest::mount(images, {}, letter);
    return MountedPoolTest::mount(images, {option}, letter);
  }
  // The scripts rely on $M naming the mount folder of `letter`; they also use paths relative to
  // the test directory and $W, so files such as big.src are read from outside the mount.
  ProgramResult sh(char letter, const std::string& script) { return MountedPoolTest::sh(script, letter); }
  ProgramResult ctl(const std::vector<std::string>& args) const { return run_in_drives(TESKARCTL_PROGRAM, args); }
};

// `drive` is echoed as given, so a lower-case "y:" appears lower-case in the first line while the
// folder is the upper-case letter's, as the shutdown-event test checks.
std::string expected_mounted_lines(const std::string& drive, const fs::path& folder) {
  return "Teskar mounted at " + drive + ". Press Ctrl+C to unmount.\nMount point: " + folder.string() + "\n";
}

TEST_F(MountTool, FilesAndFoldersWorkWithOrdinaryPrograms) {
  const auto images = format();
  const auto mounted = mount('M', images, "");
  EXPECT_EQ(mounted->out(), expected_mounted_lines("M:", folder('M')));
  EXPECT_TRUE(testing::is_mount_point(folder('M')));
  // Each line prints a fixed result: the second truncate grows "rep" to five bytes with two zero
  // bytes that od shows as \0, wc counts those five bytes after the move, the rmdir of a non-empty
  // folder must fail silently, and the final 0 proves every file and folder was removed.
  const ProgramResult files = sh('M',
                                 "cd \"$M\"\n"
                                 "echo hello > a.txt; echo world >> a.txt; cat a.txt\n"
                                 "printf replaced > a.txt; cat a.txt; echo\n"
                                 "truncate -s 3 a.txt; cat a.txt; echo\n"
                                 "truncate -s 5 a.txt; od -An -c a.txt\n"
                                 "mv a.txt b.txt; test ! -e a.txt; cat b.txt | wc -c\n"
                                 "mkdir -p d/e; echo deep > d/e/f; mv d d2; cat d2/e/f\n"
                                 "if rmdir d2/e 2>/dev/null; then echo removed-full-dir; fi\n"
                                 "rm d2/e/f; rmdir d2/e; rmdir d2; rm b.txt\n"
                                 "ls -A | wc -l\n");
  EXPECT_EQ(files.exit_code, 0) << files.err;
  EXPECT_EQ(files.out,
            "hello\nworld\n"
            "replaced\n"
            "rep\n"
            "   r   e   p  \\0  \\0\n"
            "5\n"
            "deep\n"
            "0\n");
}

TEST_F(MountTool, TimesPermissionsTarGitAndEditorsWork) {
  const auto images = format();
  const auto mounted = mount('Q', images, "");
  // Run one after another on the same mount.
  struct Step {
    const char* what;
    const char* script;
    const char* expected;
  };
  // The steps share one mount and run in this order; each removes what it made, so the editors'
  // count of 1 sees only notes.txt. In the tar step, cut -c1-3 keeps just the mode from each stat
  // line.
  const Step steps[] = {
      {"times and permissions",
       "cd \"$M\"\n"
       "touch -d '2001-02-03 04:05:06 UTC' t; stat -c '%Y %a' t\n"
       "chmod a-w t; stat -c %a t\n"
       "if (echo x > t) 2>/dev/null; then echo written; else echo refused; fi\n"
       "if (echo x >> t) 2>/dev/null; then echo appended; else echo refused; fi\n"
       "chmod u+w t; echo x > t; cat t; rm t\n",
       "981173106 755\n555\nrefused\nrefused\nx\n"},
      {"tar",
       "mkdir -p src/sub; echo a > src/a; echo b > src/sub/b; chmod a-w src/sub/b\n"
       "touch -d '2010-01-01 00:00:00 UTC' src/a\n"
       "tar cf t.tar -C src .; mkdir \"$M/x\"; tar xf t.tar -C \"$M/x\"\n"
       "diff -r src \"$M/x\"; stat -c '%a %Y' \"$M/x/sub/b\" \"$M/x/a\" | cut -c1-3\n"
       "rm -rf \"$M/x\"; test ! -e \"$M/x\"\n",
       "555\n755\n"},
      {"git",
       "cd \"$M\"; git init -q repo; cd repo\n"
       "echo one > f; git add f; git -c user.name=T -c user.email=t@example.com commit -qm one\n"
       "echo two >> f; git -c user.name=T -c user.email=t@example.com commit -qam two\n"
       "git log --oneline | wc -l; git status --porcelain | wc -l; git fsck --strict 2>&1\n"
       "git show HEAD~1:f; cd ..; rm -rf repo; test ! -e repo\n",
       "2\n0\none\n"},
      {"editors",
       "cd \"$M\"; printf 'first\\n' > notes.txt\n"
       "vim -N -u NONE -i NONE -n -es -c 'normal Gosecond' -c wq notes.txt\n"
       "sed -i 's/first/1st/' notes.txt\n"  // writes a new file and renames it over
       "cat notes.txt; ls -A | wc -l\n",
       "1st\nsecond\n1\n"},
  };
  // A failing step is reported by its `what`, and EXPECT_TRUE lets the later steps still run.
  for (const Step& step : steps) EXPECT_TRUE(testing::printed(sh('Q', step.script), step.expected)) << step.what;
}

TEST_F(MountTool, AFileHeldOpenKeepsWorkingWhenItsFolderIsRenamed) {
  const auto images = format();
  const auto mounted = mount('R', images, "");
  const fs::path m = folder('R');
  fs::create_directory(m / "d");
  // The file is opened through d, and d is renamed while the descriptor stays open; both writes
  // and the read must reach the same file.
  const int fd = ::open((m / "d" / "f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "abc", 3), 3);
  fs::rename(m / "d", m / "e");
  EXPECT_EQ(::write(fd, "def", 3), 3);
  char back[16] = {};
  // pread asks for 16 bytes from offset 0 but gets 6, three written before the rename and three
  // after; `back` starts zero-filled, so EXPECT_STREQ finds the end of the text.
  EXPECT_EQ(::pread(fd, back, sizeof back, 0), 6);
  EXPECT_STREQ(back, "abcdef");
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(testing::read_text(m / "e" / "f"), "abcdef");
  EXPECT_FALSE(fs::exists(m / "d"));
}

// Writes `size` bytes of a fixed pseudo-random pattern to `path`.
void write_pattern(const fs::path& path, std::size_t size, unsigned seed) {
  // A fixed seed makes the pattern repeatable, so cmp and later rounds see the same bytes for the
  // same seed.
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  // Each round refills the whole block and writes at most what is left; for 64u << 20 that is 64
  // full rounds, and a size that is not a whole number of blocks would end with a short write of
  // size - done bytes.
  for (std::size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
  }
}

TEST_F(MountTool, InterruptUnmountsAndARemountShowsTheSameTreeAndContent) {
  const auto images = format();
  // The source is written in the test directory, outside the mount, where the script's relative
  // big.src finds it.
  write_pattern(dir / "big.src", 64u << 20, 1);
  auto mounted = mount('S', images, "");
  const std::string tree = "find \"$M\" | sed \"s|$M||\" | sort; cat \"$M/d/small\"\n";
  const ProgramResult written = sh('S',
                                   "cp big.src \"$M/big\"; cmp big.src \"$M/big\"; stat -c %s \"$M/big\"\n"
                                   "mkdir -p \"$M/d/e\"; echo small > \"$M/d/small\"\n");
  // 67108864 is 64u << 20, the size stat must report for the copy.
  EXPECT_TRUE(testing::printed(written, "67108864\n"));
  const ProgramResult before = sh('S', tree);
  // SIGINT is the Ctrl+C the ready line asks for; the mount must unmount and exit with 0.
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  EXPECT_FALSE(testing::is_mount_point(folder('S')));
  EXPECT_TRUE(fs::is_directory(folder('S')));  // the drive's folder stays

  // The old process object is released before a new mount starts on the same letter.
  mounted.reset();
  mounted = mount('S', images, "");
  const ProgramResult after = sh('S', tree + "cmp big.src \"$M/big\"\n");
  EXPECT_TRUE(testing::printed(after, before.out));
  // The listing starts with an empty line because find prints $M itself, which sed strips to
  // nothing.
  EXPECT_EQ(before.out, "\n/big\n/d\n/d/e\n/d/small\nsmall\n");
  EXPECT_EQ(mounted->stop(SIGINT), 0);
}

TEST_F(MountTool, AFolderOfFiveThousandFilesIsListedCompletely) {
  const auto images = format();
  const auto mounted = mount('T', images, "");
  const ProgramResult made = sh('T',
                                "mkdir \"$M/many\"; cd \"$M/many\"; i=0\n"
                                "while [ $i -lt 5000 ]; do : > \"file-$i\"; i=$((i+1)); done\n"
                                "ls | wc -l\n");
  EXPECT_TRUE(testing::printed(made, "5000\n"));
  std::set<std::string> listed;
  // Names are compared as sets, so listing order does not matter but a missing or extra name
  // fails.
  for (const auto& entry : fs::directory_iterator(folder('T') / "many")) listed.insert(entry.path().filename());
  std::set<std::string> expected;
  for (int k = 0; k < 5000; ++k) expected.insert("file-" + std::to_string(k));
  EXPECT_EQ(listed, expected);
}

TEST_F(MountTool, FourProcessesWriteAndReadDifferentFilesAtOnce) {
  const auto images = format();
  // Four distinct 6 MiB sources, one seed each, so a file written from the wrong source fails its
  // cmp.
  for (unsigned k = 1; k <= 4; ++k) write_pattern(dir / ("p" + std::to_string(k)), 6u << 20, k);
  const auto mounted = mount('U', images, "");
  // Four background subshells each copy in 64 KiB blocks, then rewrite from block 10 (seek=10 is
  // 655360 bytes) without truncating, and compare only the first 655360 bytes, the part the second
  // dd left alone; wait collects all four before the outputs are printed in order.
  const ProgramResult together = sh('U',
                                    "for k in 1 2 3 4; do\n"
                                    "  (dd if=p$k of=\"$M/p$k\" bs=64k 2>/dev/null && cmp p$k \"$M/p$k\" && "
                                    "dd if=p$k of=\"$M/p$k\" bs=64k seek=10 conv=notrunc 2>/dev/null && "
                                    "cmp -n 655360 p$k \"$M/p$k\" && echo ok) > out$k &\n"
                                    "done\n"
                                    "wait; cat out1 out2 out3 out4\n");
  EXPECT_TRUE(testing::printed(together, "ok\nok\nok\nok\n"));
}

// The second mount finds the letter's folder busy before it mounts anything
// over the first.
TEST_F(MountTool, ASecondMountOnTheSameLetterFailsAndTheFirstKeepsServing) {
  // The prefixes m and n give two separate pools with their own member files.
  const auto first_images = format("m");
  const auto second_images = format("n");
  const auto first = mount('V', first_images, "");
  ASSERT_EQ(sh('V', "echo first > \"$M/f\"").exit_code, 0);
  // Run directly rather than through mount(), so its exit code and both outputs can be checked.
  const ProgramResult second = run_in_drives(TESKAR_MOUNT_PROGRAM, {"V:", second_images[0], second_images[1]});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "teskar-mount: could not set mount point: " + folder('V').string() +
                            " (system error 16: Device or resource busy)\n");
  EXPECT_EQ(second.out, "");
  // grep -c counts the mountinfo lines naming $M, so exactly 1 shows that the second run mounted
  // nothing over the first.
  const ProgramResult still = sh('V', "cat \"$M/f\"; grep -c \" $M \" /proc/self/mountinfo");
  EXPECT_EQ(still.out, "first\n1\n") << still.err;
  EXPECT_TRUE(first->running());
  EXPECT_EQ(first->stop(SIGINT), 0);
}

TEST_F(MountTool, AV5PoolIsOneFolderOfFilesWithTheMountTime) {
  const auto images = format("m", "--v5");
  const auto mounted = mount('W', images, "--images-v5");
  // mkdir must be refused since the pool has a single folder; the access, modification and change
  // times of the folder and both files collapse to one unique line; the modes are 755 and the
  // sizes 2 and 3 for "a\n" and "bb\n".
  const ProgramResult used = sh('W',
                                "cd \"$M\"\n"
                                "if mkdir d 2>/dev/null; then echo made; else echo refused; fi\n"
                                "echo a > a; echo bb > b; mv b c; cat a c; ls\n"
                                "stat -c '%.9X %.9Y %.9Z' . a c | uniq | wc -l\n"
                                "stat -c '%a %s' a c\n");
  EXPECT_TRUE(testing::printed(used, "refused\na\nbb\na\nc\n1\n755 2\n755 3\n"));
}

// Files of a v5 pool have no stable IDs: the mount numbers them itself, a
// number stays with its file across renames, and a file removed while open
// keeps working and is gone from every listing.
TEST_F(MountTool, AV5PoolsFilesKeepTheirNumbersAndWorkAfterRemovalWhileOpen) {
  const auto images = format("m", "--v5");
  const auto mounted = mount('W', images, "--images-v5");
  // The inode number is read before the mv and compared after it; fd 3 keeps the removed held
  // open, so cat <&3 still prints "held" while the new held file holds "new".
  const ProgramResult used = sh('W',
                                "cd \"$M\"\n"
                                "echo a > a; before=$(stat -c %i a); mv a z; test \"$(stat -c %i z)\" = \"$before\"\n"
                                "echo held > held; exec 3<held; rm held; echo new > held\n"
                                "cat <&3; exec 3<&-; cat held; ls -A | tr '\\n' ' '\n");
  // ls -A shows only the new held and z, so the removed file is listed nowhere.
  EXPECT_TRUE(testing::printed(used, "held\nnew\nheld z "));
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
}

TEST_F(MountTool, AV3PoolServesOneFolderOfFilesAndARemountShowsThemAgain) {
  // The inner scope ends the first mount before the second starts on L.
  const auto images = format("m", "--v3");
  {
    const auto mounted = mount('L', images, "--images-v3");
    // 3000001 bytes is odd, so the copy cannot be a whole number of any power-of-two block; it is
    // made in $W, outside the mount, and copied in.
    const ProgramResult used = sh('L',
                                  "head -c 3000001 /dev/urandom > big\n"
                                  "cd \"$M\"\n"
                                  "cp \"$W/big\" big; cmp \"$W/big\" big && echo copied\n"
                                  "echo hello > a; echo world >> a; cat a\n"
                                  "mv a b; test ! -e a; cat b\n"
                                  "if mkdir d 2>/dev/null; then echo made; else echo refused; fi\n"
                                  "echo gone > c; rm c; ls\n");
    EXPECT_TRUE(testing::printed(used, "copied\nhello\nworld\nhello\nworld\nrefused\nb\nbig\n"));
    EXPECT_EQ(mounted->stop(), 0) << mounted->err();
  }
  const auto again = mount('L', images, "--images-v3");
  const ProgramResult shown = sh('L', "cd \"$M\"; ls; cat b; cmp \"$W/big\" big && echo same\n");
  // The remount must list b and big again, with c still gone and the large file byte-for-byte the
  // same.
  EXPECT_TRUE(testing::printed(shown, "b\nbig\nhello\nworld\nsame\n"));
}

TEST_F(MountTool, AKilledMountLeavesAPoolTheNextMountRecovers) {
  const auto images = format();
  write_pattern(dir / "keep.src", 3u << 20, 7);
  auto mounted = mount('X', images, "");
  ASSERT_EQ(sh('X', "cp keep.src \"$M/keep\"; cmp keep.src \"$M/keep\"").exit_code, 0);
  // A writer still busy when the server dies.
  const fs::path grow = folder('X') / "grow";
  // A shell loop started outside the fixture appends keep.src to grow again and again until an
  // append fails.
  MountProcess writer("/bin/sh",
                      {"-c", "while cat '" + (dir / "keep.src").string() + "' >> '" + grow.string() + "'; do :; done"},
                      drives, dir.path(), fs::path());
  // Waits until the writer has put bytes in, so the kill lands while it is still writing.
  testing::wait_until([&] { return fs::exists(grow) && fs::file_size(grow) > 0; }, std::chrono::seconds(10));
  // 128 + SIGKILL is the code reported for a process ended by that signal.
  EXPECT_EQ(mounted->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_NE(writer.wait_for_end(), -1);  // its requests fail once the server is gone
  // Removes the dead server's mount from the folder before the remount.
  testing::force_unmount(folder('X'));

  mounted.reset();
  mounted = mount('X', images, "");
  // Killed between two members' copies of its last record, the pool opens
  // read-only (teskar-check repairs that); otherwise it takes new files.
  const ProgramResult after = sh('X',
                                 "cmp keep.src \"$M/keep\"; ls \"$M\" | tr '\\n' ' '; echo\n"
                                 "{ echo new > \"$M/new\" && cat \"$M/new\"; } 2>&1 | sed 's/.*: //'\n");
  EXPECT_EQ(after.exit_code, 0) << after.err;
  // Either outcome passes; in both, keep must match and grow must be listed, and sed keeps only
  // the text after the last ": " of an error message.
  EXPECT_TRUE(after.out == "grow keep \nnew\n" || after.out == "grow keep \nRead-only file system\n") << after.out;
  EXPECT_EQ(mounted->stop(SIGINT), 0);
}

// The ready line is a promise that the folder is served: a read right after
// it is answered by the new mount, also when the mount before it was killed
// and left its dead mount on the folder.
TEST_F(MountTool, AKilledMountIsRemountedAndAnswersRightAfterEachReadyLine) {
  const auto images = format();
  auto mounted = mount('N', images, "");
  ASSERT_EQ(sh('N', "echo kept > \"$M/kept\"").exit_code, 0);
  // Twenty kill-and-remount rounds, each reading the file right after the ready line; the ASSERTs
  // stop at the first failing round and name it.
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(mounted->stop(SIGKILL), 128 + SIGKILL);
    mounted.reset();
    mounted = mount('N', images, "");
    ASSERT_TRUE(mounted->running()) << round << ": " << mounted->err();
    ASSERT_EQ(testing::read_text(folder('N') / "kept"), "kept\n") << round;
  }
  EXPECT_EQ(mounted->stop(SIGINT), 0);
}

// A mount would hide the folder's files until it goes: a drive letter's
// folder is refused like any other folder when it holds something.
TEST_F(MountTool, ADriveFolderThatIsNotEmptyIsRefused) {
  const auto images = format();
  // The folder is created with a file in it before teskar-mount runs.
  fs::create_directories(folder('J'));
  std::ofstream(folder('J') / "own.txt") << "mine\n";
  const ProgramResult r = run_in_drives(TESKAR_MOUNT_PROGRAM, {"J:", images[0], images[1]});
  // Exit code 2, as for the usage and drive-letter errors; the busy folder and the pending sidecar
  // give 1.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Mount point folder is not empty: " + folder('J').string() + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(testing::is_mount_point(folder('J')));
  EXPECT_EQ(testing::read_text(folder('J') / "own.txt"), "mine\n");
}

TEST_F(MountTool, TheShutdownEventStopsTheMountAndLowerCaseLettersName) {
  const auto images = format();
  const auto mounted = mount('Y', {"y:", images[0], images[1]});
  EXPECT_EQ(mounted->out(), expected_mounted_lines("y:", folder('Y')));
  ::setenv("TESKAR_DRIVE_ROOT", drives.c_str(), 1);  // the events of the mount's drive table
  // The event name uses the upper-case letter although "y:" was given.
  EXPECT_TRUE(platform::session_event_exists("Teskar.Mount.Y"));
  platform::SessionEvent event;
  ASSERT_TRUE(platform::SessionEvent::open("Teskar.Mount.Y", event).ok());
  // Setting the event asks the mount to stop; it must exit 0 and leave neither the event nor the
  // mount behind.
  EXPECT_TRUE(event.set().ok());
  EXPECT_EQ(mounted->wait_for_end(), 0) << mounted->err();
  EXPECT_FALSE(platform::session_event_exists("Teskar.Mount.Y"));
  EXPECT_FALSE(testing::is_mount_point(folder('Y')));
}

TEST_F(MountTool, TeskarctlStartsQueriesAndStopsAManagedMount) {
  const auto images = format();
  testing::ManagedMountGuard guard(folder('Z'));
  const ProgramResult started = ctl({"mount", "Z:", images[0]});
  guard.watch(started.out);
  // On failure the managed mount's log, Z.log in the drive root, is printed as well.
  EXPECT_EQ(started.exit_code, 0) << started.err << testing::read_text(drives / "Z.log");
  // Only the start of the status is fixed; the pool id that follows is not compared.
  EXPECT_TRUE(ctl({"status", "Z:"}).out.starts_with(
      "Z: mounted\nMount point: " + folder('Z').string() + "\nPool id: "));
  ASSERT_EQ(sh('Z', "echo managed > \"$M/f\"; cat \"$M/f\"").out, "managed\n");
  const ProgramResult stopped = ctl({"unmount", "Z:"});
  EXPECT_TRUE(testing::printed(stopped, "unmounted Z:\n"));
  EXPECT_FALSE(testing::is_mount_point(folder('Z')));
  // A managed mount's ready line goes to Z.log instead of a terminal.
  EXPECT_NE(testing::read_text(drives / "Z.log").find("Teskar mounted at Z:"), std::string::npos);
}

TEST_F(MountTool, AReadOnlyFolderMountRefusesWritesAndLeavesTheMembersByteForByte) {
  const auto images = format();
  // A plain folder, not a drive letter, is the mount point here.
  const fs::path point = dir / "pool";
  fs::create_directory(point);
  {
    auto writer = std::make_unique<MountProcess>(TESKAR_MOUNT_PROGRAM,
                                                 std::vector<std::string>{point.string(), images[0], images[1]}, drives,
                                                 dir.path(), point);
    ASSERT_TRUE(writer->wait_until_ready()) << writer->err();
    EXPECT_EQ(writer->out(), expected_mounted_lines(point.string(), point));
    // The mounts line starts with the first member's path as source and the fuse.teskar type,
    // mounted rw.
    EXPECT_TRUE(testing::mounts_line(point).starts_with(images[0] + " " + point.string() + " fuse.teskar rw,"))
        << testing::mounts_line(point);
    std::ofstream(point / "kept.txt") << "written before\n";
    fs::create_directory(point / "docs");
    EXPECT_EQ(writer->stop(), 0) << writer->err();
  }
  // Sparse copies of both members, taken after the writable mount has stopped, are the baseline
  // for the final cmp.
  for (const std::string& image : images) testing::copy_sparse(image, image + ".before");

  auto reader = std::make_unique<MountProcess>(
      TESKAR_MOUNT_PROGRAM,
      std::vector<std::string>{"-o", "ro,allow_other,fsname=shelf pool", point.string(), images[1], images[0]}, drives,
      dir.path(), point);
  ASSERT_TRUE(reader->wait_until_ready()) << reader->err();
  // The space in the fsname appears as \040, the octal escape of the mounts table, and the options
  // start with ro.
  EXPECT_TRUE(testing::mounts_line(point).starts_with("shelf\\040pool " + point.string() + " fuse.teskar ro,"))
      << testing::mounts_line(point);
  EXPECT_EQ(testing::read_text(point / "kept.txt"), "written before\n");
  // Each step runs in its own subshell and prints "allowed:" only if it succeeds, so the output
  // must be just the ls of docs and kept.txt.
  const ProgramResult refused = testing::run_program(
      "/bin/sh",
      {"-c",
       "cd \"$1\"; for step in 'echo x > new.txt' 'echo x >> kept.txt' 'rm kept.txt' 'mkdir more' "
       "'rmdir docs' 'mv kept.txt moved.txt' 'touch kept.txt' 'chmod 444 kept.txt' 'truncate -s 0 kept.txt'; "
       "do if (eval \"$step\") 2>/dev/null; then echo \"allowed: $step\"; fi; done; ls",
       "sh", point.string()});
  EXPECT_EQ(refused.out, "docs\nkept.txt\n");
  const ProgramResult writing =
      testing::run_program("/bin/sh", {"-c", "echo x > \"$1/new.txt\"", "sh", point.string()});
  // This write runs on its own so that its error text can be checked.
  EXPECT_NE(writing.err.find("Read-only file system"), std::string::npos) << writing.err;

  // A folder mount started directly, not through teskarctl, is still reported by status.
  ProgramResult status = ctl({"status", point.string()});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_TRUE(status.out.starts_with(point.string() + ": mounted\nMount point: " + point.string() + "\nPool id: "))
      << status.out;
  EXPECT_NE(status.out.find("\nMode: read-only\n"), std::string::npos) << status.out;
  const ProgramResult stopped = ctl({"unmount", point.string()});
  EXPECT_TRUE(testing::printed(stopped, "unmounted " + point.string() + "\n"));
  EXPECT_EQ(reader->wait_for_end(), 0) << reader->err();
  EXPECT_FALSE(testing::is_mount_point(point));
  // Once unmounted, the same query exits 1 and reports the folder as not managed.
  status = ctl({"status", point.string()});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out, point.string() + ": not managed\n");

  // cmp exiting 0 means the read-only mount changed no byte of either member.
  for (const std::string& image : images) {
    EXPECT_EQ(testing::run_program("/usr/bin/cmp", {image, image + ".before"}).exit_code, 0) << image;
  }
}

// A stop request at any moment of start-up ends it the way a stop before
// ready does: the process ends within seconds, killed by the request's
// signal (or, once ready, with 0), and nothing stays mounted on the folder.
TEST_F(MountTool, AStopRequestAtAnyMomentOfStartUpEndsItWithNothingMounted) {
  const auto images = format();
  // How long a start takes here, so that the requests fall all through it.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(mount('O', images, "")->stop(SIGINT), 0);
  const auto start_up = std::chrono::steady_clock::now() - begun;
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  constexpr int kSteps = 24;
  // k runs from 0 to 24, so 25 mounts with delays from 0 to the whole measured start time in steps
  // of 1/24, cycling through the signals: k = 5 sends SIGTERM after 5/24 of it.
  for (int k = 0; k <= kSteps; ++k) {
    const int signal = kSignals[k % std::size(kSignals)];
    const auto delay = start_up * k / kSteps;
    MountProcess mount(TESKAR_MOUNT_PROGRAM, {"O:", images[0], images[1]}, drives, dir.path(), folder('O'));
    std::this_thread::sleep_for(delay);
    // Each mount gets up to 20 seconds to end after its signal.
    const int code = mount.stop(signal, std::chrono::seconds(20));
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    // 0 means the signal came after ready; 128 plus the signal means it came before.
    EXPECT_TRUE(code == 0 || code == 128 + signal)
        << "signal " << signal << " after " << at << " ms: " << code << "\n" << mount.err();
    EXPECT_FALSE(testing::is_mount_point(folder('O'))) << at << " ms";
  }
}

TEST_F(MountTool, StartFailuresExitWithTheirCodes) {
  const auto images = format();
  // Only one member is given, and two are needed.
  const ProgramResult usage = testing::run_program(TESKAR_MOUNT_PROGRAM, {"K:", images[0]});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "Usage: teskar-mount <drive-letter:> <member.img> <member.img> [up to 16 members]\n");
  // "KK" is not a letter followed by a colon.
  const ProgramResult drive = testing::run_program(TESKAR_MOUNT_PROGRAM, {"KK", images[0], images[1]});
  EXPECT_EQ(drive.exit_code, 2);
  EXPECT_EQ(drive.err, "Mount point must be a drive letter, such as P:\n");
  // A .teskar-check-undo file beside the first member makes teskar-mount refuse with exit 1.
  std::ofstream(images[0] + ".teskar-check-undo") << "pending";
  const ProgramResult sidecar = run_in_drives(TESKAR_MOUNT_PROGRAM, {"K:", images[0], images[1]});
  EXPECT_EQ(sidecar.exit_code, 1);
  EXPECT_EQ(sidecar.err, "teskar-mount: member has a pending repair sidecar\n");
  EXPECT_FALSE(fs::exists(folder('K')));  // the pool opens before anything is mounted
}

}  // namespace
}  // namespace teskar
