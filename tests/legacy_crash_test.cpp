// Crash consistency of legacy pools. Their members run no fault hooks, so
// they are cut the hard way: a child process appends and then rewrites a
// known pattern through the library and is killed with SIGKILL at several
// moments. Every reopen must show the state after a prefix of the writes,
// never a wrong byte, with the flags the journal comparison gives, and must
// take the next write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/files/file_io.h"
#include "lib/files/queries.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/legacy_format.h"
#include "lib/layout/pool.h"
#include "tests/driver/pattern.h"
#include "tests/support/crash_harness.h"

extern char** environ;

namespace teskar {
namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  std::uint32_t version;
  std::uint64_t member_size;
  std::uint64_t chunk;  // bytes per write, deliberately not whole blocks
};

constexpr std::size_t kAppends = 16;
constexpr std::size_t kRewrites = 8;

std::vector<std::string> workload(const Shape& shape) {
  std::vector<std::string> lines{"create f"};
  for (std::size_t i = 0; i < kAppends; ++i) {
    lines.push_back("write f " + std::to_string(i * shape.chunk) + " " + std::to_string(shape.chunk) + " 1");
  }
  for (std::size_t i = 0; i < kRewrites; ++i) {
    lines.push_back("write f " + std::to_string(i * shape.chunk) + " " + std::to_string(shape.chunk) + " 2");
  }
  return lines;
}

// The file after the first `writes` writes of the workload.
Bytes expected_content(const Shape& shape, std::size_t writes) {
  const std::size_t appended = std::min(writes, kAppends);
  Bytes content = testing::pattern_bytes(1, 0, appended * shape.chunk);
  const std::size_t rewritten = writes > kAppends ? writes - kAppends : 0;
  const Bytes fresh = testing::pattern_bytes(2, 0, rewritten * shape.chunk);
  std::copy(fresh.begin(), fresh.end(), content.begin());
  return content;
}

// How many workload writes `content` shows, or nothing when it is not the
// state after any prefix of them.
std::optional<std::size_t> writes_shown(const Shape& shape, const Bytes& content) {
  for (std::size_t writes = 0; writes <= kAppends + kRewrites; ++writes) {
    if (content == expected_content(shape, writes)) return writes;
  }
  return std::nullopt;
}

// Runs the driver on `members` and kills it with SIGKILL `delay` after it
// reported `done` completed operations (or when it ends by itself). Returns
// how many operations it reported complete.
std::size_t run_and_kill(const Shape& shape, const std::string& script, const std::vector<std::string>& members,
                         std::size_t done, std::chrono::microseconds delay) {
  std::vector<std::string> args{TESKAR_DRIVER_PROGRAM, std::to_string(shape.version), script};
  args.insert(args.end(), members.begin(), members.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the driver");
  }
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(120);  // never wait forever
  while (testing::count_matches(text, "done \\d+\n") < done && Clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  for (char buffer[4096]; read(out[0], buffer, sizeof buffer) > 0;) {
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return testing::count_matches(text, "done \\d+\n");
}

std::vector<std::string> format_members(const std::filesystem::path& folder, const Shape& shape) {
  std::filesystem::create_directories(folder);
  const std::vector<std::filesystem::path> paths{folder / "m0.img", folder / "m1.img"};
  if (shape.version == 1) format_v1_images(paths[0], paths[1], shape.member_size);
  if (shape.version == 2) format_v2_images(paths[0], paths[1], shape.member_size);
  if (shape.version == 3) format_v3_images(paths, shape.member_size);
  return {paths[0].string(), paths[1].string()};
}

std::unique_ptr<Pool> open_members(const Shape& shape, const std::vector<std::string>& m) {
  if (shape.version == 1) return open_v1_images(m[0], m[1]);
  if (shape.version == 2) return open_v2_images(m[0], m[1]);
  return open_v3_images({m.begin(), m.end()});
}

Bytes read_whole(Pool& pool, const std::string& path) {
  Bytes content(file_info(pool, path).size);
  read_file(pool, path, 0, content);
  return content;
}

// The pool after a kill: a prefix of the writes, at least those reported
// complete; the flags of the journal comparison; and, when writable, room
// for the next write, which a further reopen shows.
void check_killed_pool(const Shape& shape, const std::vector<std::string>& members, std::size_t reported) {
  auto pool = open_members(shape, members);
  if (shape.version >= 2) {
    EXPECT_EQ(pool->writable, !pool->incomplete_final_commit);
  } else {
    EXPECT_TRUE(pool->writable);
  }
  const std::optional<std::size_t> writes = writes_shown(shape, read_whole(*pool, "f"));
  ASSERT_TRUE(writes.has_value()) << "the file is not the state after any prefix of the writes";
  EXPECT_GE(*writes + 1, reported) << "a write reported complete is missing";  // "done 1" is the create
  if (!pool->writable || *writes == kAppends + kRewrites) return;
  const std::size_t next = *writes;
  const std::uint64_t offset = (next < kAppends ? next : next - kAppends) * shape.chunk;
  const Bytes data = testing::pattern_bytes(next < kAppends ? 1 : 2, offset, shape.chunk);
  ASSERT_EQ(write_file(*pool, "f", offset, data), data.size());
  pool.reset();
  EXPECT_EQ(read_whole(*open_members(shape, members), "f"), expected_content(shape, next + 1));
}

TEST(LegacyCrash, KilledWritersLeaveAPrefixOfTheirWrites) {
  const Shape shapes[] = {
      {1, 8ull << 20, 65536 + 3},
      {2, 256ull << 20, 262144 + 5},
      {3, 256ull << 20, (1 << 20) + 7},
  };
  const std::size_t moments[] = {1, 4, 11, 19};
  const std::chrono::microseconds delays[] = {std::chrono::microseconds(0), std::chrono::microseconds(2000)};
  for (const Shape& shape : shapes) {
    testing::TempDir dir;
    const std::string script = testing::write_script(dir / "workload.txt", workload(shape));
    for (std::size_t done : moments) {
      for (const auto delay : delays) {
        SCOPED_TRACE("v" + std::to_string(shape.version) + " killed " + std::to_string(delay.count()) +
                     " us after done " + std::to_string(done));
        const auto members = format_members(dir / "pool", shape);
        const std::size_t reported = run_and_kill(shape, script, members, done, delay);
        check_killed_pool(shape, members, reported);
        std::filesystem::remove_all(dir / "pool");
      }
    }
  }
}

}  // namespace
}  // namespace teskar
