#include "platform/session/event_socket_linux.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/session/control_socket.h"
#include "platform/session/named_event.h"
#include "platform/session/session_event_owner.h"
#include "tests/support/planted_listener.h"

namespace teskar::platform {
namespace {

constexpr uid_t kOtherUser = 65534;

std::string unique_name(const char* what) {
  return std::string("Test.Socket.") + what + "." + std::to_string(::getpid());
}

// In a child: exits with 0 when binding a socket to `path` as `uid` is
// refused for want of rights, as it must be.
[[noreturn]] void refused_bind_as(uid_t uid, const std::filesystem::path& path) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool refused = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EACCES;
  ::_exit(refused ? 0 : 1);
}

// The exit code of `child` once it has ended, or -1.
int exit_code_of(pid_t child) {
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(EventSocket, AKilledOwnersFileIsTakenOverByTheNextOwner) {
  const std::string name = unique_name("stale");
  testing::PlantedListener first(::getuid(), session_event_address(name));
  ASSERT_TRUE(first.ok());
  SessionEventOwner second;
  EXPECT_EQ(SessionEventOwner::create(name, second).error, EADDRINUSE);  // alive: the name is its
  first.end();
  EXPECT_TRUE(std::filesystem::exists(session_event_address(name)));  // what a kill -9 leaves
  EXPECT_FALSE(session_event_exists(name));
  ASSERT_TRUE(SessionEventOwner::create(name, second).ok());
  EXPECT_TRUE(session_event_exists(name));
  second.close();
  EXPECT_FALSE(std::filesystem::exists(session_event_address(name)));  // the owner removes its file
}

TEST(EventSocket, ClosingRemovesOnlyTheOwnersOwnFile) {
  const std::string name = unique_name("own");
  const std::string path = session_event_address(name);
  SocketListener first = listen_socket_file(path, Blocking::Yes);
  ASSERT_GE(first.socket, 0);
  ASSERT_TRUE(std::filesystem::remove(path));  // removed behind its back, and the name bound anew
  SocketListener second = listen_socket_file(path, Blocking::Yes);
  ASSERT_GE(second.socket, 0);
  close_socket_file(path, first);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(session_event_exists(name));
  close_socket_file(path, second);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(EventSocket, AnotherUserCanNeitherTakeNorAnswerForAName) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = unique_name("foreign");
  // Without rights in the user's folder, another user cannot bind there
  // (its listener made elsewhere cannot be moved in either).
  const std::filesystem::path path = session_event_address(name);
  const pid_t child = ::fork();
  if (child == 0) refused_bind_as(kOtherUser, path);
  EXPECT_EQ(exit_code_of(child), 0);
  // One planted there anyway (by root) is believed by no client, and the
  // user's next owner of the name replaces it.
  testing::PlantedListener impostor(kOtherUser, path, "files 99\n");
  ASSERT_TRUE(impostor.ok());
  EXPECT_FALSE(session_event_exists(name));
  SessionEvent event;
  EXPECT_EQ(SessionEvent::open(name, event).error, kForeignOwner);
  ControlConnection client;
  EXPECT_EQ(ControlConnection::open(name, client, EventScope::DriveTable).error, kForeignOwner);
  EXPECT_EQ(client.foreign_owner(), "uid " + std::to_string(kOtherUser));
  EXPECT_FALSE(client.is_open());
  SessionEventOwner owner;
  EXPECT_TRUE(SessionEventOwner::create(name, owner).ok());
  EXPECT_TRUE(session_event_exists(name));
}

// Points TESKAR_DRIVE_ROOT at `root` while it lives.
class DriveRootAt {
 public:
  explicit DriveRootAt(const std::filesystem::path& root) {
    if (const char* saved = std::getenv("TESKAR_DRIVE_ROOT")) saved_ = saved;
    ::setenv("TESKAR_DRIVE_ROOT", root.c_str(), 1);
  }
  ~DriveRootAt() { saved_ ? ::setenv("TESKAR_DRIVE_ROOT", saved_->c_str(), 1) : ::unsetenv("TESKAR_DRIVE_ROOT"); }

 private:
  std::optional<std::string> saved_;
};

TEST(EventSocket, ANameLongerThanASocketAddressIsReachedThroughItsFolder) {
  char base[] = "/tmp/teskar-long.XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  const std::filesystem::path root = std::filesystem::path(base) / std::string(120, 'r') / "drives";
  {
    const DriveRootAt at(root);
    const std::string name = unique_name("long");
    ASSERT_GT(session_event_address(name).size(), sizeof(sockaddr_un{}.sun_path));
    SessionEventOwner owner;
    ASSERT_TRUE(SessionEventOwner::create(name, owner).ok());
    EXPECT_TRUE(session_event_exists(name));
    SessionEvent event;
    ASSERT_TRUE(SessionEvent::open(name, event).ok());
    EXPECT_TRUE(event.set().ok());
    EXPECT_TRUE(owner.wait().ok());
    owner.close();
    EXPECT_FALSE(std::filesystem::exists(session_event_address(name)));
  }
  std::filesystem::remove_all(base);
}

// Lowers the process's descriptor limit to what is open now plus `spare`,
// and restores it when it goes.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(::dup(0));
    ::close(static_cast<int>(lowered.rlim_cur));
    lowered.rlim_cur += static_cast<rlim_t>(spare);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(EventSocket, AListenerOutOfDescriptorsReportsOnceAndServesOnceThereAreSome) {
  const std::string name = unique_name("descriptors");
  ControlListener listener;
  ASSERT_TRUE(ControlListener::create(name, EventScope::DriveTable, listener).ok());
  ControlConnection client;
  ASSERT_TRUE(ControlConnection::open(name, client, EventScope::DriveTable).ok());
  std::vector<int> filler;
  std::vector<int> failures;
  std::optional<ControlConnection> served;
  std::promise<void> filled;
  std::thread server([&, start = filled.get_future()]() mutable {
    start.wait();
    served = listener.accept([&](int error) { failures.push_back(error); });
  });
  {
    DescriptorLimit limit(4);
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    filled.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // several failed accepts
    for (int fd : filler) ::close(fd);
  }
  server.join();
  EXPECT_EQ(failures, std::vector<int>{EMFILE});
  ASSERT_TRUE(served);
  ASSERT_TRUE(client.write("hello\n"));
  EXPECT_EQ(served->read_line(std::chrono::milliseconds(5000)), "hello");
}

}  // namespace
}  // namespace teskar::platform
