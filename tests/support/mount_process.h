#pragma once
// A teskar-mount process for end-to-end tests, and the guard that never
// leaves it (or its mount) behind: when the guard goes, a process still
// running gets SIGINT; one that does not end in time is killed, and its
// mount is forced off the folder (umount -f aborts a FUSE connection whose
// server cannot answer any more), then detached. A process that ended
// otherwise took its mount down itself, or the test forces it off.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/mount_info.h"
#include "tests/support/run_program.h"

namespace teskar::testing {

// Whether anything is mounted on `folder`.
inline bool is_mount_point(const std::filesystem::path& folder) {
  // A dead mount cannot be looked at: its path stands as it is then.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
  if (ec) resolved = std::filesystem::weakly_canonical(folder.parent_path(), ec) / folder.filename();
  for (const std::string& point : platform::mount_points_in(read_text("/proc/self/mountinfo"))) {
    if (point == resolved.string()) return true;
  }
  return false;
}

// The line of /proc/self/mounts whose mount point is `folder`, or "".
inline std::string mounts_line(const std::filesystem::path& folder) {
  std::istringstream table(read_text("/proc/self/mounts"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string source, point;
    fields >> source >> point;
    if (point == folder.string()) return line;
  }
  return "";
}

// Takes every mount off `folder` by force. Best effort.
inline void force_unmount(const std::filesystem::path& folder) {
  for (int round = 0; round < 4 && is_mount_point(folder); ++round) {
    run_program("/bin/umount", {"-f", folder.string()});
    run_program("/bin/umount", {"-l", folder.string()});
    run_program("/usr/bin/fusermount3", {"-u", "-z", folder.string()});
  }
}

class MountProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` with `args`, TESKAR_DRIVE_ROOT set to `drive_root`, its
  // standard output and error written to files in `logs`, and `folder` the
  // folder it mounts on (empty for a process that mounts nothing).
  MountProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& drive_root, const std::filesystem::path& logs, std::filesystem::path folder)
      : out_(logs / ("mount-" + std::to_string(++count()) + ".out")),
        err_(logs / ("mount-" + std::to_string(count()) + ".err")),
        folder_(std::move(folder)) {
    const SpawnVectors vectors(program, args, {{"TESKAR_DRIVE_ROOT", drive_root.string()}});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  MountProcess(const MountProcess&) = delete;
  MountProcess& operator=(const MountProcess&) = delete;

  ~MountProcess() {
    if (running()) stop(SIGINT, std::chrono::seconds(30));
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    if (!folder_.empty()) force_unmount(folder_);
    wait_for_end(std::chrono::seconds(30));
  }

  // Waits until the process says it is mounted (true) or has ended (false).
  bool wait_until_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (out().find("Mount point: ") != std::string::npos) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends `signal` and waits for the end; returns the exit code (-1 when it
  // did not end within `limit`).
  int stop(int signal = SIGINT, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (running()) ::kill(pid_, signal);
    wait_for_end(limit);
    return exit_code_;
  }

  // Waits for the process to end by itself; the exit code, or -1.
  int wait_for_end(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return running() ? -1 : exit_code_;
  }

  bool running() {
    if (ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  int pid() const { return pid_; }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }

  std::filesystem::path out_, err_, folder_;
  pid_t pid_ = 0;
  bool ended_ = false;
  int exit_code_ = -1;
};

}  // namespace teskar::testing
