/*
 * Runs a program whose output and errors flow into a pipe. start spawns it detached onto the
 * pipe's write end and keeps the read end. read_available drains what is waiting without blocking.
 * relay_to_system_log forks a copy of this process that reads the rest and logs it line by line,
 * then closes the starter's end, after which read_available returns nothing.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/system_log.h"
#include "platform/process/detached_spawn_linux.h"
#include "platform/process/piped_process.h"

namespace teskar::platform {
namespace {

// The relay's whole life: lines from `output` to the system log, then exit.
[[noreturn]] void relay_lines(int output, const std::string& tag) {
  ::setsid();
  // The result is ignored: the relay moves to "/" only so that it keeps no other folder busy.
  [[maybe_unused]] const int in_root = ::chdir("/");
  const int null = ::open("/dev/null", O_RDWR);
  // Input, output and errors are pointed at /dev/null so the forked relay holds none of the
  // starter's terminal or pipes on them; a pipe end that is itself 0, 1 or 2 is left in place.
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0 && fd != output) ::dup2(null, fd);
  }
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // Each complete line is logged without its line feed: "a\nb" logs "a" and keeps "b" for the
    // next read.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      write_system_log(tag, LogLevel::Info, pending.substr(0, end));
    }
  }
  // A last line with no line feed is logged once the output ends.
  if (!pending.empty()) write_system_log(tag, LogLevel::Info, pending);
  ::_exit(0);
}

}  // namespace

PipedProcess::~PipedProcess() {
  if (output_ >= 0) ::close(output_);
}

Status PipedProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                           PipedProcess& started) {
  int ends[2];
  // Both ends are close-on-exec; the child gets the write end through dup2 onto 1 and 2. Closing
  // the parent's copy right after the spawn lets the read end see end of file when the process
  // exits.
  if (::pipe2(ends, O_CLOEXEC) != 0) return {errno};
  pid_t pid = 0;
  const int rc = spawn_detached(program, args, ends[1], true, pid);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    return {rc};
  }
  // Restarting into the same object first drops the pipe it held before.
  if (started.output_ >= 0) ::close(started.output_);
  started.output_ = ends[0];
  started.handle_.value = pid;
  return {};
}

void PipedProcess::read_available(std::string& text) {
  if (output_ < 0) return;
  // The descriptor is made non-blocking only for this drain, then its former flags are restored.
  const int flags = ::fcntl(output_, F_GETFL);
  ::fcntl(output_, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the output ended; EAGAIN (n < 0) means nothing more is waiting right now.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::fcntl(output_, F_SETFL, flags);
}

Status PipedProcess::relay_to_system_log(const std::string& tag) {
  if (output_ < 0) return {EBADF};
  const pid_t relay = ::fork();
  if (relay < 0) return {errno};
  // relay_lines never returns, so the child never reaches the close below.
  if (relay == 0) relay_lines(output_, tag);
  ::close(output_);
  output_ = -1;
  return {};
}

}  // namespace teskar::platform
