// teskarctl managing real teskar-mount processes: mount, status, use,
// unmount, and the refusals a user meets. Every test has its own drive root
// and a drive letter no other test binary uses; every mount it starts is
// stopped, and every FUSE mount removed, even when the test fails.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/session/named_event.h"
#include "tests/support/fuse_device.h"
#include "tests/support/run_program.h"
#include "tests/support/socket_opened_to_others.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;

class ManagedMount : public ::testing::Test {
 protected:
  void SetUp() override {
    TESKAR_REQUIRE_FUSE();
    const ProgramResult r = testing::run_program(TESKAR_FORMAT_PROGRAM, {"384", a.string(), b.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void TearDown() override {
    // Stop whatever is still mounted on our letter, then make sure nothing
    // is left behind.
    for (char letter : used_letters) {
      ctl({"unmount", std::string(1, letter) + ":"});
      const std::string folder = (drives / std::string(1, letter)).string();
      if (testing::read_text("/proc/self/mountinfo").find(" " + folder + " ") != std::string::npos) {
        umount2(folder.c_str(), MNT_DETACH);
      }
    }
  }

  ProgramResult ctl(const std::vector<std::string>& args) {
    return testing::run_program(TESKARCTL_PROGRAM, args, {{"TESKAR_DRIVE_ROOT", drives.string()}});
  }

  ProgramResult mount(char letter, const fs::path& seed) {
    used_letters.push_back(letter);
    return ctl({"mount", std::string(1, static_cast<char>(std::tolower(letter))) + ":", seed.string()});
  }

  testing::TempDir dir;
  const fs::path drives = dir / "drives";
  const fs::path a = dir / "a.img";
  const fs::path b = dir / "b.img";
  std::vector<char> used_letters;
};

TEST_F(ManagedMount, MountUseStatusAndUnmount) {
  ProgramResult r = mount('L', a);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nmounted at L: \\(process \\d+\\)\nMount point: " + (drives / "L").string() + "\n$")))
      << r.out;
  EXPECT_TRUE(ctl({"status", "l:"}).out.starts_with(
      "L: mounted\nMount point: " + (drives / "L").string() + "\nPool id: "));

  const fs::path drive = drives / "L";
  fs::create_directory(drive / "docs");
  std::ofstream(drive / "docs" / "note.txt") << "kept across mounts\n";
  EXPECT_EQ(testing::read_text(drive / "docs" / "note.txt"), "kept across mounts\n");

  r = ctl({"unmount", "L:"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unmounted L:\n");
  EXPECT_EQ(ctl({"status", "L:"}).out, "L: not managed\n");
  r = ctl({"unmount", "L:"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "teskarctl: no managed Teskar mount on this drive in this logon session\n");

  ASSERT_EQ(mount('L', b).exit_code, 0);
  EXPECT_EQ(testing::read_text(drive / "docs" / "note.txt"), "kept across mounts\n");
}

TEST_F(ManagedMount, OccupiedLetterIsRefusedAfterTheReport) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(drives / "O");
  ASSERT_EQ(::mount(elsewhere.c_str(), (drives / "O").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  used_letters.push_back('O');
  const ProgramResult r = mount('O', a);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("pool: ")) << r.out;
  EXPECT_EQ(r.err, "teskarctl: drive letter is already occupied\n");
}

// A killed mount leaves a dead mount on the folder; the letter is still free
// for teskarctl, and the new mount takes the folder over.
TEST_F(ManagedMount, ALetterWhoseMountWasKilledCanBeMountedAgain) {
  ProgramResult r = mount('H', a);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::size_t at = r.out.find("(process ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const pid_t killed = std::atoi(r.out.c_str() + at + 9);
  std::ofstream(drives / "H" / "f") << "kept\n";
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  for (int k = 0; k < 1500 && ::kill(killed, 0) == 0; ++k) ::usleep(20000);
  EXPECT_NE(testing::read_text("/proc/self/mountinfo").find(" " + (drives / "H").string() + " "), std::string::npos);

  r = mount('H', a);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ctl({"status", "H:"}).out.starts_with(
      "H: mounted\nMount point: " + (drives / "H").string() + "\nPool id: "));
  EXPECT_EQ(testing::read_text(drives / "H" / "f"), "kept\n");
}

TEST_F(ManagedMount, MountThatFailsShowsWhyBeforeItsOwnMessage) {
  std::ofstream(b.string() + ".teskar-check-undo") << "pending";
  const ProgramResult r = mount('G', a);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("member has a pending repair sidecar"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("teskarctl: teskar-mount exited before becoming ready (exit 1)\n")) << r.err;
  EXPECT_EQ(ctl({"status", "G:"}).out, "G: not managed\n");
}

// Options given with -o go to teskar-mount as one list; it checks them.
TEST_F(ManagedMount, OptionsGoToTeskarMount) {
  used_letters.push_back('E');
  ProgramResult r = ctl({"mount", "-o", "writeback", "-o", "fsname=photos", "E:", a.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::size_t at = r.out.find("(process ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string command_line = testing::read_text("/proc/" + std::to_string(std::atoi(r.out.c_str() + at + 9)) + "/cmdline");
  std::replace(command_line.begin(), command_line.end(), '\0', ' ');
  EXPECT_NE(command_line.find("-o writeback,fsname=photos E: "), std::string::npos) << command_line;
  EXPECT_NE(testing::read_text("/proc/self/mountinfo").find(" " + (drives / "E").string() + " rw,"), std::string::npos);
  std::ofstream(drives / "E" / "f") << "written back";
  ASSERT_EQ(ctl({"unmount", "E:"}).exit_code, 0);
  ASSERT_EQ(mount('E', a).exit_code, 0);
  EXPECT_EQ(testing::read_text(drives / "E" / "f"), "written back");
  ASSERT_EQ(ctl({"unmount", "E:"}).exit_code, 0);

  r = ctl({"mount", "-o", "bogus", "E:", a.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Unknown mount option: bogus"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("teskarctl: teskar-mount exited before becoming ready (exit 2)\n")) << r.err;
  for (const std::vector<std::string>& incomplete : {std::vector<std::string>{"mount", "-o"},
                                                     std::vector<std::string>{"mount", "-o", "ro", "E:"}}) {
    r = ctl(incomplete);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.err.starts_with("Usage: teskarctl")) << r.err;
  }
}

// Connects to the mount's event as another user and sends the stop byte: 0
// when it was sent, 4 when the event could not be reached.
int send_stop_as_user(const std::string& event_name, uid_t uid) {
  const std::string address = platform::session_event_address(event_name);  // the owner's socket file
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    sockaddr_un remote{};
    remote.sun_family = AF_UNIX;
    std::memcpy(remote.sun_path, address.data(), std::min(address.size(), sizeof remote.sun_path - 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) _exit(4);
    const char stop = 1;
    _exit(write(fd, &stop, 1) == 1 ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ManagedMount, StopRequestFromAnotherUserIsIgnored) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(mount('F', a).exit_code, 0);
  ::setenv("TESKAR_DRIVE_ROOT", drives.c_str(), 1);  // the events of the mount's drive table
  // The event lies where another user cannot reach it; where the way is
  // opened to it, the owner does not heed it.
  EXPECT_EQ(send_stop_as_user("Teskar.Mount.F", 65534), 4);
  {
    const testing::SocketOpenedToOthers opened(drives, platform::session_event_address("Teskar.Mount.F"));
    EXPECT_EQ(send_stop_as_user("Teskar.Mount.F", 65534), 0);
  }
  usleep(500 * 1000);
  EXPECT_TRUE(ctl({"status", "F:"}).out.starts_with(
      "F: mounted\nMount point: " + (drives / "F").string() + "\nPool id: "));
  std::ofstream(drives / "F" / "still.txt") << "serving";
  EXPECT_EQ(testing::read_text(drives / "F" / "still.txt"), "serving");
}

}  // namespace
}  // namespace teskar
