/*
 * Linux side of starting and watching processes. It reads its own path through /proc/self/exe and
 * starts programs through spawn_detached, with output appended to an owner-only log. It polls
 * children with a non-blocking waitpid and lowers one thread's nice value.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/detached_spawn_linux.h"

namespace teskar::platform {
namespace {

constexpr std::size_t kMaxExecutablePath = 32768;

int open_log(const std::filesystem::path& log) {
  int fd;
  do {
    // O_NOFOLLOW makes a symbolic link at `log` fail with ELOOP; mode 0600 applies only when the
    // file is created.
    fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<std::filesystem::path> own_executable_path() {
  std::string buffer(kMaxExecutablePath, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A result filling the whole buffer may be cut short, so a path of 32768 bytes or more gives
  // nothing.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

Status start_background_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& log, ProcessHandle& started) {
  const int log_fd = open_log(log);
  if (log_fd < 0) return {errno};
  pid_t pid = 0;
  // false: the child keeps the caller's current folder rather than moving to "/".
  const int rc = spawn_detached(program, args, log_fd, false, pid);
  ::close(log_fd);
  if (rc != 0) return {rc};
  started.value = pid;
  return {};
}

ProcessState look_at_process(ProcessHandle process) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(process.value, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // rc < 0 (ECHILD) only when children are collected by the system itself.
  if (rc <= 0) return {};
  // A process ended by SIGTERM (15) reports 143.
  if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status)};
  return {true, WEXITSTATUS(status)};
}

// On Linux the handle already holds the pid.
ProcessNumber number_of(ProcessHandle process) { return {static_cast<std::uint32_t>(process.value)}; }

ProcessNumber current_process() { return {static_cast<std::uint32_t>(::getpid())}; }

void lower_this_thread_priority() {
  constexpr int kBackgroundNice = 10;
  // On Linux a thread ID names that thread alone for setpriority.
  [[maybe_unused]] const int ignored = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

}  // namespace teskar::platform
