// teskar-scrub of a mounted pool and teskarctl status, through real mounts:
// the online scrub prints what the offline scrub prints for the same pool,
// the mount keeps serving a writer and a reader meanwhile, the scrub stops
// with its client or with the mount, one scrub runs at a time, only the
// mount's own user is answered, and status tells what the mount serves.
//
// These tests need /dev/fuse (tests/support/mounted_pool_test.h).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/mounted_pool_test.h"
#include "tests/support/planted_listener.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/socket_opened_to_others.h"
#include "tests/support/wait.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::flip_byte;
using testing::MountProcess;
using testing::ProgramResult;

constexpr std::size_t kMiB = 1 << 20;

std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where block `block` of `file` lies: member index and physical offset.
std::pair<std::uint8_t, std::uint64_t> block_place(const std::vector<std::string>& images, const std::string& file,
                                                   std::uint64_t block) {
  const std::vector<fs::path> paths(images.begin(), images.end());
  const auto pool = open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
  for (const auto& [logical, x] : pool->files.at(file).extents) {
    const std::uint64_t at = block * 4096;
    if (at >= logical && at < logical + x.length) return {x.member, x.physical_offset + (at - logical)};
  }
  return {0, 0};
}

// Sets an environment variable for the mounts started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class OnlineScrub : public testing::MountedPoolTest<> {
 protected:
  ProgramResult scrub(const std::vector<std::string>& args) const { return run_in_drives(TESKAR_SCRUB_PROGRAM, args); }
  ProgramResult ctl(const std::vector<std::string>& args) const { return run_in_drives(TESKARCTL_PROGRAM, args); }

  // A scrub of drive P: running in the background, its output in files.
  std::unique_ptr<MountProcess> start_scrub() {
    return std::make_unique<MountProcess>(TESKAR_SCRUB_PROGRAM, std::vector<std::string>{"P:"}, drives, dir.path(),
                                          fs::path());
  }

  // Waits until the background scrub has printed its scanned line, that
  // is, the mount has begun to scrub.
  static bool wait_until_scrubbing(MountProcess& scrub) {
    const auto scanned = [&] { return scrub.out().find("file(s) scanned") != std::string::npos; };
    testing::wait_until([&] { return scanned() || !scrub.running(); }, std::chrono::minutes(1));
    return scanned();
  }

  // The "Last scrub: " line of teskarctl status P:, once it is `expected`
  // or after a minute of looking.
  std::string wait_for_last_scrub(const std::string& expected) {
    std::string line;
    testing::wait_until(
        [&] {
          const std::string out = ctl({"status", "P:"}).out;
          const std::size_t at = out.find("Last scrub: ");
          line = at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
          return line.find(expected) != std::string::npos;
        },
        std::chrono::minutes(1));
    return line;
  }

  // A pool with "a" (3 MiB), "d/b" (small) and an empty "e".
  std::vector<std::string> pool_with_files() {
    const auto images = format();
    auto mounted = mount(images);
    fs::create_directory(folder() / "d");
    write_file(folder() / "a", pattern(3 * kMiB, 1));
    write_file(folder() / "d" / "b", "small");
    write_file(folder() / "e", "");
    EXPECT_EQ(mounted->stop(), 0);
    return images;
  }
};

TEST_F(OnlineScrub, PrintsWhatTheOfflineScrubPrintsForACleanAndADamagedPool) {
  const auto images = pool_with_files();
  for (const bool damaged : {false, true}) {
    if (damaged) {
      const auto [member, physical] = block_place(images, "a", 100);
      flip_byte(images[member], physical + 7);
    }
    const ProgramResult offline = scrub(images);
    ASSERT_EQ(offline.exit_code, damaged ? 2 : 0) << offline.err;
    auto mounted = mount(images);
    for (const std::string& target :
         {std::string("P:"), std::string("p:"), folder().string(), folder().string() + "/"}) {
      const ProgramResult online = scrub({target});
      EXPECT_EQ(online.exit_code, offline.exit_code) << target << online.err;
      EXPECT_EQ(online.out, offline.out) << target;
      EXPECT_EQ(online.err, "") << target;
    }
    if (damaged) {
      EXPECT_NE(offline.out.find("  damaged: file=a member="), std::string::npos) << offline.out;
      EXPECT_NE(offline.out.find(" logical=409600 "), std::string::npos) << offline.out;
    }
    const std::string last = wait_for_last_scrub(damaged ? "DAMAGED" : "CLEAN");
    EXPECT_TRUE(std::regex_match(
        last, std::regex(damaged ? "Last scrub: .* UTC, 769 block\\(s\\) verified, 1 damaged block\\(s\\), DAMAGED"
                                 : "Last scrub: .* UTC, 769 block\\(s\\) verified, 0 damaged block\\(s\\), CLEAN")))
        << last;
    EXPECT_EQ(mounted->stop(), 0);
  }
}

TEST_F(OnlineScrub, WriterAndReaderKeepWorkingAndTheFiguresMatchTheOfflineScrub) {
  const auto images = format();
  const std::string steady = pattern(8 * kMiB, 2);
  {
    auto mounted = mount(images);
    write_file(folder() / "steady", steady);
    write_file(folder() / "written", pattern(4 * kMiB, 3));
    write_file(folder() / "damaged", pattern(2 * kMiB, 4));
    EXPECT_EQ(mounted->stop(), 0);
  }
  const auto [member, physical] = block_place(images, "damaged", 3);
  flip_byte(images[member], physical + 1);
  std::unique_ptr<MountProcess> mounted;
  {
    // Each slice pauses, so that the scrub lasts while the others work.
    ScopedEnv pause("TESKAR_TEST_SCRUB_SLICE_PAUSE_MS", "20");
    mounted = mount(images);
  }
  std::atomic<bool> scrubbing = true;
  std::atomic<int> reads = 0, writes = 0;
  std::string written = testing::read_text(folder() / "written");
  std::thread reader([&] {
    while (scrubbing) {
      EXPECT_EQ(testing::read_text(folder() / "steady"), steady);
      ++reads;
    }
  });
  std::thread writer([&] {
    std::mt19937 random(5);
    std::fstream file(folder() / "written", std::ios::binary | std::ios::in | std::ios::out);
    while (scrubbing) {
      const std::size_t at = random() % (written.size() - 300000);
      const std::string chunk = pattern(300000, static_cast<unsigned>(random()));
      file.seekp(static_cast<std::streamoff>(at));
      file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      file.flush();
      written.replace(at, chunk.size(), chunk);
      ++writes;
    }
  });
  const ProgramResult online = scrub({"P:"});
  scrubbing = false;
  reader.join();
  writer.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(testing::read_text(folder() / "written"), written);
  EXPECT_EQ(mounted->stop(), 0);
  const ProgramResult offline = scrub(images);
  EXPECT_EQ(offline.exit_code, 2) << offline.err;
  EXPECT_EQ(online.exit_code, offline.exit_code) << online.err;
  EXPECT_EQ(online.out, offline.out);
  auto again = mount(images);
  EXPECT_EQ(testing::read_text(folder() / "written"), written);
  EXPECT_EQ(testing::read_text(folder() / "steady"), steady);
}

// The socket file of drive P:'s control channel in this test's drive root.
std::string control_address(const fs::path& drive_root) { return (drive_root / ".events/Teskar.Control.P").string(); }

// Sends "status" to `address` as user `uid` from a child process and
// returns the first line of the answer ("" when there was none;
// "<cannot connect>" when the channel cannot be reached).
std::string ask_as_user(const std::string& address, uid_t uid) {
  int answer[2];
  if (::pipe(answer) != 0) return "<no pipe>";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the parent has threads.
    ::close(answer[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    std::memcpy(peer.sun_path, address.data(), std::min(address.size(), sizeof peer.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) ::_exit(4);
    // The mount may refuse and close before it reads: the send may fail.
    [[maybe_unused]] const ssize_t sent = ::send(fd, "status\n", 7, MSG_NOSIGNAL);
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(answer[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(6);
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(answer[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 4) return "<cannot connect>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed " + std::to_string(status) + ">";
  return text.substr(0, text.find('\n'));
}

TEST_F(OnlineScrub, ClientInterruptUnmountSecondScrubAndAnotherUserAreHandled) {
  const auto images = format();
  {
    auto mounted = mount(images);
    write_file(folder() / "big", pattern(12 * kMiB, 6));
    EXPECT_EQ(mounted->stop(), 0);
  }
  std::unique_ptr<MountProcess> mounted;
  {
    ScopedEnv pause("TESKAR_TEST_SCRUB_SLICE_PAUSE_MS", "300");  // 12 slices: several seconds
    mounted = mount(images);
  }
  // A second scrub while one runs is refused; Ctrl+C of the first stops it.
  auto first = start_scrub();
  ASSERT_TRUE(wait_until_scrubbing(*first)) << first->err();
  const ProgramResult second = scrub({"P:"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "status: ERROR\nreason: a scrub of this pool is already running\n");
  EXPECT_EQ(first->stop(SIGINT), 128 + SIGINT);
  const std::string stopped = wait_for_last_scrub("STOPPED");
  EXPECT_TRUE(std::regex_match(
      stopped, std::regex("Last scrub: .* UTC, [0-9]+ block\\(s\\) verified, 0 damaged block\\(s\\), STOPPED")))
      << stopped;

  // Another user cannot reach the channel, and is refused by it where the
  // way is opened to it; the mount's own user is heard. (Taking another
  // user's identity needs root.)
  if (::getuid() == 0) {
    const std::string address = control_address(drives);
    EXPECT_EQ(ask_as_user(address, 65534), "<cannot connect>");
    {
      const testing::SocketOpenedToOthers opened(drives, address);
      EXPECT_EQ(ask_as_user(address, 65534), "refused the mount answers only its own user");
    }
    EXPECT_EQ(ask_as_user(address, ::getuid()), "target P:");
  }

  // An unmount stops a running scrub, which says why.
  auto third = start_scrub();
  ASSERT_TRUE(wait_until_scrubbing(*third)) << third->err();
  const ProgramResult unmounted = ctl({"unmount", "P:"});
  EXPECT_EQ(unmounted.exit_code, 0) << unmounted.err;
  EXPECT_EQ(third->wait_for_end(), 1);
  EXPECT_EQ(third->err(), "status: ERROR\nreason: scrub stopped: the pool is being unmounted\n");
  EXPECT_EQ(mounted->wait_for_end(), 0);
}

// Another user's listener on the user's names is never believed and blocks
// nothing: planted before a mount, the mount takes the names over and
// serves; planted on a serving mount's channel, teskar-scrub and teskarctl
// say who holds it, exit 1 and show nothing it says.
TEST_F(OnlineScrub, AnotherUsersListenerIsNeverBelievedAndBlocksNoMount) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;
  const std::string told = "files 99\ndone 0\ntarget Q:\nend\n";  // what an impostor would have printed
  const auto images = pool_with_files();
  const fs::path events = drives / ".events";
  fs::create_directories(events);
  fs::permissions(events, fs::perms::owner_all);
  auto mounted = [&] {
    testing::PlantedListener event(kOther, events / "Teskar.Mount.P", told);
    testing::PlantedListener channel(kOther, events / "Teskar.Control.P", told);
    EXPECT_TRUE(event.ok() && channel.ok());
    return mount(images);
  }();
  ASSERT_TRUE(mounted->running()) << mounted->err();
  EXPECT_EQ(scrub({"P:"}).exit_code, 0);
  EXPECT_EQ(ctl({"status", "P:"}).exit_code, 0);

  testing::PlantedListener impostor(kOther, events / "Teskar.Control.P", told);
  ASSERT_TRUE(impostor.ok());
  const std::string held = "control channel of P: is held by another user (uid 65534)";
  const ProgramResult scrubbed = scrub({"P:"});
  EXPECT_EQ(scrubbed.exit_code, 1);
  EXPECT_EQ(scrubbed.out, "");
  EXPECT_EQ(scrubbed.err, "status: ERROR\nreason: " + held + "\n");
  const ProgramResult status = ctl({"status", "P:"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.err, "teskarctl: " + held + "\n");
  const ProgramResult listed = ctl({"status"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_NE(listed.err.find("is held by another user (uid 65534)"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.out.find("Q:"), std::string::npos) << listed.out;
  EXPECT_EQ(mounted->stop(), 0);
}

// Connects `count` clients that never speak to the socket file `path`.
std::vector<int> silent_clients(const fs::path& path, int count) {
  std::vector<int> clients;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.native().size(), sizeof address.sun_path - 1));
  for (int k = 0; k < count; ++k) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) clients.push_back(fd);
    else ::close(fd);
  }
  return clients;
}

std::size_t open_descriptors(int pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

// A mount out of descriptors (silent clients of its event hold the last
// ones) keeps serving files; its control channel waits, says so once in
// the log, and answers once descriptors come back.
TEST_F(OnlineScrub, AControlChannelOutOfDescriptorsWaitsAndTheMountServesOn) {
  const auto images = pool_with_files();
  std::size_t in_use = 0;
  {
    auto mounted = mount(images);
    in_use = open_descriptors(mounted->pid());
    EXPECT_EQ(mounted->stop(), 0);
  }
  const std::string limited = "ulimit -n " + std::to_string(in_use + 6) + "; exec '" + TESKAR_MOUNT_PROGRAM +
                              "' P: '" + images[0] + "' '" + images[1] + "'";
  auto mounted = mount_with('P', {"-c", limited}, "/bin/sh");
  ASSERT_TRUE(mounted->running()) << mounted->err();
  std::vector<int> holders = silent_clients(drives / ".events/Teskar.Mount.P", 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the mount takes them until it has no more
  MountProcess status(TESKARCTL_PROGRAM, {"status", "P:"}, drives, dir.path(), fs::path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(status.running());  // its channel waits for descriptors
  EXPECT_EQ(testing::read_text(folder() / "d" / "b"), "small");
  for (int fd : holders) ::close(fd);
  EXPECT_EQ(status.wait_for_end(std::chrono::seconds(20)), 0) << status.err();
  EXPECT_NE(status.out().find("Pool id: "), std::string::npos) << status.out();
  EXPECT_EQ(mounted->stop(), 0);
  const std::string log = mounted->err();
  const std::string waited = "teskar-mount: control channel cannot accept a client, retrying (system error 24: ";
  EXPECT_NE(log.find(waited), std::string::npos) << log;
  EXPECT_EQ(log.find(waited), log.rfind(waited)) << log;  // once for the whole run of failures
}

TEST_F(OnlineScrub, StatusTellsPoolMembersModeProcessSpaceAndLastScrub) {
  const auto images = format();
  struct Case {
    std::vector<std::string> options;
    const char* mode;
  };
  const Case cases[] = {{{}, "read-write"}, {{"-o", "ro"}, "read-only"}, {{"-o", "writeback"}, "writeback"}};
  for (const Case& c : cases) {
    auto mounted = mount(images, c.options);
    const ProgramResult status = ctl({"status", "P:"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    const std::string member_size = ", 384\\.0 MiB \\(402653184 bytes\\)\n";
    const std::string expected = "P: mounted\nMount point: " + folder().string() +
                                 "\nPool id: [0-9a-f]{32}\nFormat version: 6\nMember 0: " + images[0] + member_size +
                                 "Member 1: " + images[1] + member_size + "Mode: " + c.mode +
                                 "\nProcess: " + std::to_string(mounted->pid()) +
                                 ", mounted for [0-9]+:[0-9]{2}:[0-9]{2}\n"
                                 "Used space: [0-9.]+ [KMG]?i?B \\([0-9]+ bytes\\)\n"
                                 "Free space: [0-9.]+ [KMG]?i?B \\([0-9]+ bytes\\)\n"
                                 "Last scrub: never\n";
    EXPECT_TRUE(std::regex_match(status.out, std::regex(expected))) << status.out << "\n" << expected;
    const ProgramResult list = ctl({"status"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    const std::string line =
        "P: mounted at " + folder().string() + " (process " + std::to_string(mounted->pid()) + ", " + c.mode + ", up ";
    EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
    EXPECT_EQ(mounted->stop(), 0);
  }
  auto mounted = mount(images);
  EXPECT_EQ(scrub({"P:"}).exit_code, 0);
  const std::string last = wait_for_last_scrub("CLEAN");
  EXPECT_TRUE(std::regex_match(last, std::regex("Last scrub: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC, 0 block\\(s\\) "
                                                "verified, 0 damaged block\\(s\\), CLEAN")))
      << last;
}

}  // namespace
}  // namespace teskar
