#pragma once
// A listening Unix socket planted on a socket file's name by a child process
// running as a given user: bound in a folder that user may write to, then
// moved into place (into a user's own event folder only root can move it).
// It answers every client with a fixed text and hangs up, until it is
// killed when the object goes, which leaves its file behind as a kill -9
// would.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace teskar::testing {

class PlantedListener {
 public:
  // Plants the listener of `uid` at `where`; ok() tells whether it listens
  // there. REQUIRES: root, or `uid` the caller's own.
  PlantedListener(uid_t uid, const std::filesystem::path& where, std::string answer = "") {
    char folder[] = "/tmp/teskar-planted.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    std::error_code ec;
    std::filesystem::permissions(folder, std::filesystem::perms::all, ec);
    const std::filesystem::path parked = std::filesystem::path(folder) / "socket";
    pid_ = start(uid, parked, answer);
    if (pid_ > 0) std::filesystem::rename(parked, where, ec);
    if (pid_ > 0 && ec) end();
    std::filesystem::remove_all(folder, ec);
  }
  PlantedListener(const PlantedListener&) = delete;
  PlantedListener& operator=(const PlantedListener&) = delete;
  ~PlantedListener() { end(); }

  bool ok() const { return pid_ > 0; }

  // Kills the listener; its socket file stays.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // A child that listens on `path` as `uid` and answers; its pid once it
  // listens, else -1.
  static pid_t start(uid_t uid, const std::filesystem::path& path, const std::string& answer) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) serve(uid, path, answer, ready[1]);  // only system calls: the parent may have threads
    ::close(ready[1]);
    char byte = 0;
    const bool listening = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!listening && child > 0) ::waitpid(child, nullptr, 0);
    return listening ? child : -1;
  }

  [[noreturn]] static void serve(uid_t uid, const std::filesystem::path& path, const std::string& answer, int ready) {
    if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) ::_exit(4);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(5);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      [[maybe_unused]] const ssize_t sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  pid_t pid_ = -1;
};

}  // namespace teskar::testing
