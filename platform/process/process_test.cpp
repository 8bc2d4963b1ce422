/*
 * Tests starting and watching background processes on Linux: the program's own path, a shell
 * script whose output reveals its arguments, input, session and open descriptors, an end by
 * signal, and refusals for a missing program or a linked log. wait_for_end polls look_at_process
 * every 5 ms.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace teskar::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for the end of `process` by looking again and again.
ProcessState wait_for_end(ProcessHandle process) {
  for (;;) {
    const ProcessState state = look_at_process(process);
    if (state.ended) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(Process, OwnExecutableIsThisTestProgram) {
  const auto own = own_executable_path();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->filename(), "platform_process_test");
  EXPECT_TRUE(own->is_absolute());
}

TEST(Process, BackgroundProcessRunsDetachedWithItsOutputAppendedToTheLog) {
  TempDir dir;
  const fs::path log = dir / "V.log";
  // The log already holds text, so the expected output proves it is appended, not truncated.
  std::ofstream(log) << "earlier\n";
  // If inherited descriptors were handed on, this one would show up in the child's listing of
  // /proc/$$/fd beyond 0, 1 and 2.
  const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inherited, 0);
  // With sh -c the first extra argument becomes $0, so "args $0 $1" prints "args first second".
  // Fields 1 and 6 of /proc/<pid>/stat are the pid and the session id; their being equal shows the
  // shell leads its own session.
  const std::string script =
      "echo \"args $0 $1\"; echo to-error >&2; readlink /proc/self/fd/0; "
      "set -- $(cat /proc/$$/stat); echo \"ids $1 $6\"; ls /proc/$$/fd; exit 3";
  ProcessHandle process;
  const Status started = start_background_process("/bin/sh", {"-c", script, "first", "second"}, log, process);
  ::close(inherited);
  ASSERT_TRUE(started.ok()) << started.error;
  const std::string id = std::to_string(number_of(process).value);  // the number the process knows itself by
  EXPECT_EQ(wait_for_end(process).exit_code, 3);
  EXPECT_EQ(read_file(log),
            "earlier\nargs first second\nto-error\n/dev/null\nids " + id + " " + id + "\n0\n1\n2\n");
}

TEST(Process, ProcessKilledBySignalEndsWith128PlusTheSignal) {
  TempDir dir;
  ProcessHandle process;
  ASSERT_TRUE(start_background_process("/bin/sh", {"-c", "kill -TERM $$"}, dir / "log", process).ok());
  // SIGTERM is signal 15, so the expected code is 143.
  EXPECT_EQ(wait_for_end(process).exit_code, 128 + 15);
}

TEST(Process, NothingStartsWithoutProgramOrWithALinkedLog) {
  TempDir dir;
  ProcessHandle process;
  EXPECT_EQ(start_background_process(dir / "missing", {}, dir / "log", process).error, ENOENT);
  std::ofstream(dir / "target") << "";
  fs::create_symlink(dir / "target", dir / "linked.log");
  // The log is opened before any spawn, so O_NOFOLLOW refuses the link with ELOOP.
  EXPECT_EQ(start_background_process("/bin/true", {}, dir / "linked.log", process).error, ELOOP);
}

}  // namespace
}  // namespace teskar::platform
