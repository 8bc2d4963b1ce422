/*
 * Starts background processes with posix_spawn and polls them. The log is opened for appending,
 * owner-only when created, and a symbolic link is refused. SpawnSetup queues /dev/null as input,
 * the log as output and errors, the closing of every other descriptor, and a new session. The
 * caller's log descriptor is closed after the spawn whether it started or not.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace teskar::platform {
namespace {

constexpr std::size_t kMaxExecutablePath = 32768;

int open_log(const std::filesystem::path& log) {
  int fd;
  do {
    // EINTR is retried; O_NOFOLLOW turns a symbolic link into ELOOP, and 0600 applies only to a
    // newly created file.
    fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// posix_spawn's file actions and attributes, released however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns the first non-zero error of the queued steps, or 0. The child runs the actions in
  // order: closefrom(3) also closes its copy of log_fd, but only after that copy has been
  // duplicated onto 1 and 2, and dup2 clears close-on-exec on the copies.
  int prepare(int log_fd) {
    if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, log_fd, 1)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, log_fd, 2)) return rc;
    // Nothing else of the caller's is handed on, even files it inherited
    // without close-on-exec: a background process must not hold a pipe its
    // starter's starter waits on.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return rc;
    // POSIX_SPAWN_SETSID puts the child in a session of its own, out of reach of the caller
    // terminal's signals.
    return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  }
};

}  // namespace

std::optional<std::filesystem::path> own_executable_path() {
  std::string buffer(kMaxExecutablePath, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A result filling the whole buffer may be cut short, so it is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

Status start_background_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& log, ProcessId& started) {
  const int log_fd = open_log(log);
  if (log_fd < 0) return {errno};
  // The program's path becomes argument 0. argv points into `strings`, which must outlive the
  // posix_spawn call.
  std::vector<std::string> strings{program.string()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  // posix_spawn is tried only when every queued step succeeded; rc then holds the first error from
  // either stage.
  int rc = setup.prepare(log_fd);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(log_fd);
  if (rc != 0) return {rc};
  started.value = pid;
  return {};
}

ProcessState look_at_process(ProcessId process) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(process.value, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // rc < 0 (ECHILD) only when children are collected by the system itself.
  if (rc <= 0) return {};
  // Killed by signal N, the result is 128 + N, as a shell reports it.
  if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status)};
  return {true, WEXITSTATUS(status)};
}

}  // namespace teskar::platform
