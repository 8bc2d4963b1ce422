#pragma once
// Crash testing with real processes: a workload script runs in the test
// driver, is cut off at every traced write and flush (before and after it),
// and the pool is reopened to see what survived.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/layout/format_pool.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar::testing {

struct CrashPool {
  std::uint32_t version = 6;
  std::size_t members = 2;
  std::uint64_t member_size = 384ull << 20;
};

// Formats a new pool in `folder` and returns its member paths.
inline std::vector<std::string> format_crash_pool(const std::filesystem::path& folder, const CrashPool& shape) {
  std::filesystem::create_directories(folder);
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < shape.members; ++i) {
    paths.push_back(folder / ("m" + std::to_string(i) + ".img"));
    names.push_back(paths.back().string());
  }
  format_pool(shape.version, paths, shape.member_size);
  return names;
}

inline std::string write_script(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const auto& line : lines) out << line << "\n";
  return path.string();
}

inline ProgramResult run_driver(std::uint32_t version, const std::string& script, const std::vector<std::string>& members,
                                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> args{std::to_string(version), script};
  args.insert(args.end(), members.begin(), members.end());
  return run_program(TESKAR_DRIVER_PROGRAM, args, env);
}

inline std::size_t count_matches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// The dump printed after each operation of `workload` (index 0: before any).
inline std::vector<std::string> reference_states(const std::filesystem::path& folder, const CrashPool& shape,
                                                 const std::vector<std::string>& workload) {
  const auto members = format_crash_pool(folder / "reference", shape);
  std::vector<std::string> lines{"dump"};
  for (const auto& op : workload) {
    lines.push_back(op);
    lines.push_back("dump");
  }
  const ProgramResult r = run_driver(shape.version, write_script(folder / "reference.txt", lines), members);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> states;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("done ")) {
      continue;
    }
    if (line.starts_with("writable=")) states.emplace_back();
    if (line.starts_with("wrote ")) continue;
    if (!states.empty()) states.back() += line + "\n";
  }
  return states;
}

// The namespace part of a dump (without the flags line).
inline std::string entries_of(const std::string& dump) { return dump.substr(dump.find('\n') + 1); }

// How crash_at_every_point varies and extends its runs.
struct CrashOptions {
  // TESKAR_TEST_V4_MEMBER_ORDER for the crashed runs; empty: unset.
  std::string member_order;
  // Called with the members of every pool that reopens with an interrupted
  // final commit, to mend it; the pool must then reopen writable and clean
  // in the state before the interrupted operation.
  std::function<void(const std::vector<std::string>& members)> mend_interrupted;
};

using Env = std::vector<std::pair<std::string, std::string>>;

inline Env crash_env(const CrashOptions& options, const std::string& at) {
  Env env{{"TESKAR_TEST_V4_CRASH_AT", at}};
  if (!options.member_order.empty()) env.emplace_back("TESKAR_TEST_V4_MEMBER_ORDER", options.member_order);
  return env;
}

// The reopened pool's flags and entries, up to the end of the first dump.
inline std::string reopened_state(std::uint32_t version, const std::string& dump_script,
                                  const std::vector<std::string>& members, const std::string& at) {
  const ProgramResult reopened = run_driver(version, dump_script, members);
  EXPECT_EQ(reopened.exit_code, 0) << at << ": reopen failed: " << reopened.err;
  return reopened.out.substr(0, reopened.out.find("done 1\n"));
}

// Runs `workload` crashed at every traced operation (before and after) on a
// fresh pool each time, reopens the pool and checks that it holds exactly the
// state after the operations that completed, or after one more; a pool that
// reopens read-only with an interrupted final commit holds the state before
// the operation in flight, and after options.mend_interrupted that state,
// clean and writable.
inline void crash_at_every_point(const CrashPool& shape, const std::vector<std::string>& workload,
                                 const CrashOptions& options = {}) {
  TempDir dir;
  const std::vector<std::string> states = reference_states(dir.path(), shape, workload);
  ASSERT_EQ(states.size(), workload.size() + 1);
  const std::string script = write_script(dir / "workload.txt", workload);
  const std::string dump_script = write_script(dir / "dump.txt", {"dump"});

  const auto traced_members = format_crash_pool(dir / "traced", shape);
  const ProgramResult traced = run_driver(shape.version, script, traced_members, {{"TESKAR_TEST_V4_TRACE_IO", "1"}});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  const std::size_t total = count_matches(traced.err, "TESKAR_V4_IO ");
  ASSERT_GT(total, 0u);

  for (std::size_t n = 1; n <= total; ++n) {
    for (const char* point : {"before:", "after:"}) {
      const std::string at = point + std::to_string(n);
      const auto folder = dir / ("run-" + std::to_string(n) + point[0]);
      const auto members = format_crash_pool(folder, shape);
      const ProgramResult crashed = run_driver(shape.version, script, members, crash_env(options, at));
      ASSERT_EQ(crashed.exit_code, 86) << at << "\n" << crashed.err;
      const std::size_t completed = count_matches(crashed.out, "done \\d+\n");
      const std::string state = reopened_state(shape.version, dump_script, members, at);
      const bool clean = state.starts_with("writable=1 incomplete=0\n");
      const bool interrupted = state.starts_with("writable=0 incomplete=1\n");
      EXPECT_TRUE(clean || interrupted) << at << "\n" << state;
      const bool matches_completed = entries_of(state) == entries_of(states[completed]);
      const bool matches_next = completed + 1 < states.size() && entries_of(state) == entries_of(states[completed + 1]);
      EXPECT_TRUE(matches_completed || matches_next)
          << at << " after " << completed << " operations:\n" << state << "expected:\n" << states[completed];
      if (interrupted) {
        EXPECT_TRUE(matches_completed) << at << ": the interrupted record was replayed";
      }
      if (interrupted && options.mend_interrupted) {
        SCOPED_TRACE(at);
        options.mend_interrupted(members);
        const std::string mended = reopened_state(shape.version, dump_script, members, at);
        EXPECT_EQ(mended, "writable=1 incomplete=0\n" + entries_of(states[completed])) << at;
      }
      std::filesystem::remove_all(folder);
    }
  }
}

}  // namespace teskar::testing

namespace teskar::testing {

// Runs `setup` to completion on a fresh pool, then `workload` crashed at
// every traced operation (before and after), and hands the crashed pool's
// members and the number of completed workload operations to `check`.
template <typename Check>
void crash_workload_at_every_point(const CrashPool& shape, const std::vector<std::string>& setup,
                                   const std::vector<std::string>& workload, Check&& check) {
  TempDir dir;
  const std::string setup_script = write_script(dir / "setup.txt", setup);
  const std::string script = write_script(dir / "workload.txt", workload);
  auto prepared_pool = [&](const std::filesystem::path& folder) {
    const auto members = format_crash_pool(folder, shape);
    const ProgramResult r = run_driver(shape.version, setup_script, members);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return members;
  };
  const auto traced_members = prepared_pool(dir / "traced");
  const ProgramResult traced = run_driver(shape.version, script, traced_members, {{"TESKAR_TEST_V4_TRACE_IO", "1"}});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  const std::size_t total = count_matches(traced.err, "TESKAR_V4_IO ");
  ASSERT_GT(total, 0u);
  std::filesystem::remove_all(dir / "traced");
  for (std::size_t n = 1; n <= total; ++n) {
    for (const char* point : {"before:", "after:"}) {
      const std::string at = point + std::to_string(n);
      const auto folder = dir / "run";
      const auto members = prepared_pool(folder);
      const ProgramResult crashed = run_driver(shape.version, script, members, {{"TESKAR_TEST_V4_CRASH_AT", at}});
      ASSERT_EQ(crashed.exit_code, 86) << at << "\n" << crashed.err;
      SCOPED_TRACE(at);
      check(members, count_matches(crashed.out, "done \\d+\n"));
      std::filesystem::remove_all(folder);
    }
  }
}

}  // namespace teskar::testing
