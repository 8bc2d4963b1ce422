#pragma once
// Starting and watching background processes, and finding the running
// program's own file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file.h"

namespace teskar::platform {

// The full path of the running program's executable file; nothing when it
// cannot be found or is 32768 bytes long or longer.
std::optional<std::filesystem::path> own_executable_path();

// A process this one started, which look_at_process watches until it ends:
// the child's pid on Linux, a handle to the process on Windows (closed once
// its end has been seen). What a user is shown is its ProcessNumber.
struct ProcessHandle {
  int value = -1;
};

// The number the system knows a process by (its pid; Windows' process id),
// to show to users and to name things after. It holds nothing: once the
// process has ended the number may name another, so it is never waited on.
struct ProcessNumber {
  std::uint32_t value = 0;
};

// Starts `program` with `args` (the program's path is added as argument 0)
// in a session of its own, so that signals of the caller's terminal do not
// reach it, with standard input from /dev/null and standard output and error
// appended to `log` (created owner-only when missing; a symbolic link there
// is refused). It inherits the caller's environment and current folder and
// no other open files of the caller. On failure nothing was started.
Status start_background_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path& log, ProcessHandle& started);

// The outcome of a look at a started process, which never waits.
struct ProcessState {
  bool ended = false;
  int exit_code = 0;  // when ended: the exit status, or 128 + the signal number when killed by one
};

// Looks whether `process` has ended; once it has, its exit code is collected
// and the id must not be asked again. When the caller has chosen to ignore
// child processes, the system collects them itself and their end cannot be
// seen: they are reported as still running.
ProcessState look_at_process(ProcessHandle process);

// The number of the started `process`. REQUIRES: look_at_process has not
// yet seen it end.
ProcessNumber number_of(ProcessHandle process);

// The running process.
ProcessNumber current_process();

// Lowers the scheduling priority of the calling thread only (nice 10), for
// background work that should yield the processor to requests. Best effort:
// a system that refuses leaves the priority as it was.
void lower_this_thread_priority();

}  // namespace teskar::platform
