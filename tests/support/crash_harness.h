#pragma once
// Crash testing with real processes: a workload script runs in the test
// driver, is cut off at every traced write and flush (before and after it),
// and the pool is reopened to see what survived.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/core/coding.h"
#include "lib/layout/format_pool.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace teskar::testing {

struct CrashPool {
  std::uint32_t version = 6;
  std::size_t members = 2;
  std::uint64_t member_size = 384ull << 20;
  std::uint64_t features = 0;  // version 7's header feature bits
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
  format_pool(shape.version, paths, shape.member_size, {shape.features});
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

// Formats a new pool in `folder` and runs `setup` to completion on it.
inline std::vector<std::string> prepare_crash_pool(const std::filesystem::path& folder, const CrashPool& shape,
                                                   const std::vector<std::string>& setup) {
  const auto members = format_crash_pool(folder, shape);
  if (!setup.empty()) {
    const ProgramResult r = run_driver(shape.version, write_script(folder / "setup.txt", setup), members);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  return members;
}

// Copies the member images `members` into the new folder `folder`, keeping
// their names, and returns the copies' paths in the same order.
inline std::vector<std::string> copy_crash_pool(const std::vector<std::string>& members,
                                                const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> copies;
  for (const auto& m : members) {
    copies.push_back((folder / std::filesystem::path(m).filename()).string());
    copy_sparse(m, copies.back());
  }
  return copies;
}

// The dump printed after each operation of `workload` (index 0: before any),
// run on a pool prepared with `setup`.
inline std::vector<std::string> reference_states(const std::filesystem::path& folder, const CrashPool& shape,
                                                 const std::vector<std::string>& workload,
                                                 const std::vector<std::string>& setup = {}) {
  const auto members = prepare_crash_pool(folder / "reference", shape, setup);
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

// How crash_at_every_point varies its runs.
struct CrashOptions {
  // TESKAR_TEST_V4_MEMBER_ORDER for the crashed runs; empty: unset.
  std::string member_order;
  // When set, collects which members held the extra final record of each
  // repaired cut, one character per member ("101": members 0 and 2).
  std::set<std::string>* holders_seen = nullptr;
};

inline std::vector<std::pair<std::string, std::string>> crash_env(const CrashOptions& options, const std::string& at) {
  std::vector<std::pair<std::string, std::string>> env{{"TESKAR_TEST_V4_CRASH_AT", at}};
  if (!options.member_order.empty()) env.emplace_back("TESKAR_TEST_V4_MEMBER_ORDER", options.member_order);
  return env;
}

// Which of `members` members hold the most journal records, from the
// journal lines of the checker's report.
inline std::string holders_of(const std::string& report, std::size_t members) {
  std::vector<std::uint64_t> records(members, 0);
  for (std::size_t i = 0; i < members; ++i) {
    const std::string key = "  journal[" + std::to_string(i) + "]: records=";
    const std::size_t at = report.find(key);
    EXPECT_NE(at, std::string::npos) << report;
    if (at != std::string::npos) records[i] = std::stoull(report.substr(at + key.size()));
  }
  const std::uint64_t most = *std::max_element(records.begin(), records.end());
  std::string holders;
  for (std::uint64_t r : records) holders += r == most ? '1' : '0';
  return holders;
}

// Runs the checker `checker` on a crashed pool that reopened with an
// interrupted final commit: it must say so, discard the uncertain record
// with --repair-final-tail and then find the pool clean, and the pool must
// then open writable with the entries `reopened` showed.
inline void expect_repaired_to_clean(const char* checker, const std::vector<std::string>& members,
                                     const std::filesystem::path& folder, std::uint32_t version,
                                     const std::string& reopened, std::set<std::string>* holders_seen = nullptr) {
  const ProgramResult inspected = run_program(checker, members);
  EXPECT_EQ(inspected.exit_code, 2) << inspected.out << inspected.err;
  EXPECT_NE(inspected.out.find("status: INTERRUPTED_FINAL_COMMIT\n"), std::string::npos) << inspected.out;
  if (holders_seen != nullptr) holders_seen->insert(holders_of(inspected.out, members.size()));
  std::vector<std::string> repair_args{"--repair-final-tail"};
  repair_args.insert(repair_args.end(), members.begin(), members.end());
  const ProgramResult repaired = run_program(checker, repair_args);
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("status: REPAIRED\n"), std::string::npos) << repaired.out;
  const ProgramResult clean = run_program(checker, members);
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("status: CLEAN\n"), std::string::npos) << clean.out;
  const ProgramResult after = run_driver(version, write_script(folder / "dump-repaired.txt", {"dump"}), members);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "writable=1 incomplete=0\n" + entries_of(reopened) + "done 1\n");
}

// Runs `workload` crashed at every traced operation (before and after) on a
// fresh pool each time, prepared with `setup`, reopens the pool and checks
// that it holds exactly the state after the operations that completed, or
// after one more; a pool that reopens with an interrupted final commit holds
// the state before the operation in flight. With `checker`, every such cut
// must also be repaired to a clean pool by it. options.member_order makes
// the members finish each step of the crashed runs in a fixed order.
inline void crash_at_every_point(const CrashPool& shape, const std::vector<std::string>& workload,
                                 const std::vector<std::string>& setup = {}, const char* checker = nullptr,
                                 const CrashOptions& options = {}) {
  TempDir dir;
  const std::vector<std::string> states = reference_states(dir.path(), shape, workload, setup);
  ASSERT_EQ(states.size(), workload.size() + 1);
  const std::string script = write_script(dir / "workload.txt", workload);
  const std::string dump_script = write_script(dir / "dump.txt", {"dump"});

  // Every run starts from a copy of one prepared pool.
  const auto prepared = prepare_crash_pool(dir / "prepared", shape, setup);
  const auto traced_members = copy_crash_pool(prepared, dir / "traced");
  const ProgramResult traced = run_driver(shape.version, script, traced_members, {{"TESKAR_TEST_V4_TRACE_IO", "1"}});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  const std::size_t total = count_matches(traced.err, "TESKAR_V4_IO ");
  ASSERT_GT(total, 0u);
  std::filesystem::remove_all(dir / "traced");

  std::size_t repaired = 0;
  for (std::size_t n = 1; n <= total; ++n) {
    for (const char* point : {"before:", "after:"}) {
      const std::string at = point + std::to_string(n);
      const auto folder = dir / ("run-" + std::to_string(n) + point[0]);
      const auto members = copy_crash_pool(prepared, folder);
      const ProgramResult crashed = run_driver(shape.version, script, members, crash_env(options, at));
      ASSERT_EQ(crashed.exit_code, 86) << at << "\n" << crashed.err;
      const std::size_t completed = count_matches(crashed.out, "done \\d+\n");
      const ProgramResult reopened = run_driver(shape.version, dump_script, members);
      ASSERT_EQ(reopened.exit_code, 0) << at << ": reopen failed: " << reopened.err;
      const std::string state = reopened.out.substr(0, reopened.out.find("done 1\n"));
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
      if (interrupted && checker != nullptr) {
        SCOPED_TRACE(at);
        expect_repaired_to_clean(checker, members, folder, shape.version, state, options.holders_seen);
        ++repaired;
      }
      std::filesystem::remove_all(folder);
    }
  }
  if (checker != nullptr) {
    EXPECT_GT(repaired, 0u) << "no cut left an interrupted commit to repair";
  }
}

// The traced journal-block writes of a run's trace (TESKAR_TEST_V4_TRACE_IO):
// operation number and member offset of each 4096-byte write inside the two
// epoch areas.
inline std::vector<std::pair<std::size_t, std::uint64_t>> journal_block_writes(const std::string& trace) {
  constexpr std::uint64_t kAreas = 0x2000, kAreasEnd = 0x2000 + 2 * 0x2000000ull;
  std::vector<std::pair<std::size_t, std::uint64_t>> writes;
  const std::regex line("TESKAR_V4_IO (\\d+) write (\\d+) 4096\n");
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line); it != std::sregex_iterator(); ++it) {
    const std::uint64_t offset = std::stoull((*it)[2]);
    if (offset >= kAreas && offset < kAreasEnd) writes.emplace_back(std::stoull((*it)[1]), offset);
  }
  return writes;
}

// Runs `workload` with the members finishing each step in index order, cut
// off right after each journal block write that changed a block; that
// block, on the last member holding it, is then torn as a power cut leaves
// it (its first sector new, the rest old bytes). The pool must reopen clean
// or with an interrupted final commit, with the operation in flight wholly
// present or absent, and `checker` must repair an interrupted one to clean.
inline void crash_with_torn_journal_writes(const CrashPool& shape, const std::vector<std::string>& workload,
                                           const char* checker) {
  TempDir dir;
  const std::vector<std::string> states = reference_states(dir.path(), shape, workload);
  const std::string script = write_script(dir / "workload.txt", workload);
  const std::string dump_script = write_script(dir / "dump.txt", {"dump"});
  const auto prepared = prepare_crash_pool(dir / "prepared", shape, {});
  std::string order;
  for (std::size_t i = 0; i < shape.members; ++i) order += (i == 0 ? "" : ",") + std::to_string(i);
  const auto traced_members = copy_crash_pool(prepared, dir / "traced");
  const ProgramResult traced = run_driver(shape.version, script, traced_members,
                                          {{"TESKAR_TEST_V4_TRACE_IO", "1"}, {"TESKAR_TEST_V4_MEMBER_ORDER", order}});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  std::size_t torn = 0, repaired = 0;
  for (const auto& [n, offset] : journal_block_writes(traced.err)) {
    const std::string at = "after:" + std::to_string(n);
    SCOPED_TRACE(at);
    const auto folder = dir / ("run-" + std::to_string(n));
    const auto members = copy_crash_pool(prepared, folder);
    const ProgramResult crashed = run_driver(shape.version, script, members,
                                             {{"TESKAR_TEST_V4_CRASH_AT", at}, {"TESKAR_TEST_V4_MEMBER_ORDER", order}});
    ASSERT_EQ(crashed.exit_code, 86) << crashed.err;
    std::optional<std::size_t> writer;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Bytes block = read_bytes(members[i], offset, 4096);
      if (std::any_of(block.begin(), block.end(), [](std::uint8_t b) { return b != 0; })) writer = i;
    }
    if (!writer) {
      std::filesystem::remove_all(folder);
      continue;  // a zero end marker over zeros: tearing it changes nothing
    }
    write_bytes(members[*writer], offset + 512, Bytes(4096 - 512, 0xA5));
    ++torn;
    const std::size_t completed = count_matches(crashed.out, "done \\d+\n");
    const ProgramResult reopened = run_driver(shape.version, dump_script, members);
    ASSERT_EQ(reopened.exit_code, 0) << "reopen failed: " << reopened.err;
    const std::string state = reopened.out.substr(0, reopened.out.find("done 1\n"));
    const bool clean = state.starts_with("writable=1 incomplete=0\n");
    const bool interrupted = state.starts_with("writable=0 incomplete=1\n");
    EXPECT_TRUE(clean || interrupted) << state;
    const bool matches_completed = entries_of(state) == entries_of(states[completed]);
    const bool matches_next = completed + 1 < states.size() && entries_of(state) == entries_of(states[completed + 1]);
    EXPECT_TRUE(matches_completed || matches_next) << "after " << completed << " operations:\n" << state;
    if (interrupted) {
      expect_repaired_to_clean(checker, members, folder, shape.version, state);
      ++repaired;
    }
    std::filesystem::remove_all(folder);
  }
  EXPECT_GT(torn, 0u);
  EXPECT_GT(repaired, 0u) << "no torn block left an interrupted commit";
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
