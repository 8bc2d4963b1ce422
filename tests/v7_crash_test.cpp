// Crash consistency of version 7's group commits: a workload whose changes
// are staged and committed in groups (records of many operations, some over
// several blocks), cut off at every traced write and flush, and with a
// block inside a multi-block record torn as a power cut leaves it. Every cut
// reopens at a record boundary: everything up to the last finished commit,
// perhaps more, in whole operations and in order, never half a group.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/layout/format.h"
#include "tests/support/crash_harness.h"

namespace teskar {
namespace {

using testing::CrashPool;
using testing::ProgramResult;

// Long names make a group's record span several journal blocks.
std::string long_name(char c, int k) { return std::string(200, c) + std::to_string(k); }

std::vector<std::string> group_workload() {
  std::vector<std::string> w = {"defer", "mkdir d", "create d/a", "write d/a 0 10000 1", "write d/a 10000 3000 4",
                                "create keep"};
  for (int k = 0; k < 24; ++k) w.push_back("create d/" + long_name('n', k));
  w.push_back("commit");
  w.push_back("create d/a.tmp");
  w.push_back("write d/a.tmp 0 5000 2");
  w.push_back("replace d/a.tmp d/a");
  w.push_back("commit");
  for (int k = 0; k < 24; k += 2) w.push_back("delete d/" + long_name('n', k));
  w.push_back("mkdir e");
  w.push_back("rename d e/d");
  w.push_back("commit");
  w.push_back("write keep 0 9000 3");
  w.push_back("resize keep 100");
  w.push_back("commit");
  return w;
}

// The states a reopened pool may show after `completed` operations of
// `workload` finished: from the last finished commit (everything before it
// is durable; before "defer" every operation is its own commit) to the
// operation in flight.
std::pair<std::size_t, std::size_t> acceptable_range(const std::vector<std::string>& workload, std::size_t completed) {
  std::size_t last_commit = 0;
  bool deferred = false;  // until "defer", every operation commits when it is done
  for (std::size_t i = 0; i < completed; ++i) {
    deferred = deferred || workload[i] == "defer";
    if (!deferred || workload[i] == "commit") last_commit = i + 1;
  }
  return {last_commit, std::min(completed + 1, workload.size())};
}

struct Reopened {
  std::string state;
  bool clean = false;
  bool interrupted = false;
};

Reopened reopen(const std::vector<std::string>& members, const std::string& dump_script) {
  const ProgramResult run = testing::run_driver(7, dump_script, members);
  EXPECT_EQ(run.exit_code, 0) << "reopen failed: " << run.err;
  Reopened r;
  r.state = run.out.substr(0, run.out.find("done 1\n"));
  r.clean = r.state.starts_with("writable=1 incomplete=0\n");
  r.interrupted = r.state.starts_with("writable=0 incomplete=1\n");
  return r;
}

// Whether `state` is one of the reference states in [range.first, range.second].
bool within(const std::vector<std::string>& states, const std::string& state, std::pair<std::size_t, std::size_t> range) {
  for (std::size_t j = range.first; j <= range.second && j < states.size(); ++j) {
    if (testing::entries_of(states[j]) == testing::entries_of(state)) return true;
  }
  return false;
}

// Runs `workload` cut at every traced operation (before and after) on a
// fresh pool of `shape` each time: every cut reopens clean or with an
// interrupted final commit, holding a state from the last finished commit
// to the operation in flight; teskar-check repairs every interrupted one to
// clean. Returns how many cuts were interrupted.
std::size_t crash_everywhere(const CrashPool& shape, const std::vector<std::string>& workload) {
  testing::TempDir dir;
  const std::vector<std::string> states = testing::reference_states(dir.path(), shape, workload);
  EXPECT_EQ(states.size(), workload.size() + 1);
  const std::string script = testing::write_script(dir / "workload.txt", workload);
  const std::string dump_script = testing::write_script(dir / "dump.txt", {"dump"});
  const auto prepared = testing::prepare_crash_pool(dir / "prepared", shape, {});
  const auto traced_members = testing::copy_crash_pool(prepared, dir / "traced");
  const ProgramResult traced = testing::run_driver(7, script, traced_members, {{"TESKAR_TEST_V4_TRACE_IO", "1"}});
  EXPECT_EQ(traced.exit_code, 0) << traced.err;
  const std::size_t total = testing::count_matches(traced.err, "TESKAR_V4_IO ");
  EXPECT_GT(total, 0u);

  std::size_t interrupted = 0;
  for (std::size_t n = 1; n <= total; ++n) {
    for (const char* point : {"before:", "after:"}) {
      const std::string at = point + std::to_string(n);
      SCOPED_TRACE(at);
      const auto folder = dir / ("run-" + std::to_string(n) + point[0]);
      const auto members = testing::copy_crash_pool(prepared, folder);
      const ProgramResult crashed = testing::run_driver(7, script, members, {{"TESKAR_TEST_V4_CRASH_AT", at}});
      EXPECT_EQ(crashed.exit_code, 86) << crashed.err;
      const std::size_t completed = testing::count_matches(crashed.out, "done \\d+\n");
      const Reopened r = reopen(members, dump_script);
      EXPECT_TRUE(r.clean || r.interrupted) << r.state;
      EXPECT_TRUE(within(states, r.state, acceptable_range(workload, completed)))
          << "after " << completed << " operations:\n" << r.state;
      if (r.interrupted) {
        ++interrupted;
        testing::expect_repaired_to_clean(TESKAR_CHECK_PROGRAM, members, folder, 7, r.state);
      }
      std::filesystem::remove_all(folder);
    }
  }
  return interrupted;
}

class V7Crash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(V7Crash, EveryCutOfGroupedCommitsReopensAtARecordBoundary) {
  EXPECT_GT(crash_everywhere({7, GetParam()}, group_workload()), 0u) << "no cut left a commit on some members only";
}

// Saving by renaming a new copy over the old, each change committed alone:
// at every cut the name holds the old content or the new, never neither.
TEST_P(V7Crash, EveryCutOfAReplacingRenameLeavesTheOldOrTheNewFile) {
  const std::vector<std::string> workload = {"create x",          "write x 0 6000 1", "create x.tmp",
                                             "write x.tmp 0 9000 2", "replace x.tmp x", "mkdir d",
                                             "mkdir e",           "create e/f",       "replace e d"};
  EXPECT_GT(crash_everywhere({7, GetParam()}, workload), 0u);
}

// A file rewritten in place again and again, each rewrite its own commit:
// its checksum page takes the slot the checkpoint selects once a durable
// record moved off it. Every cut keeps one whole version of the file.
TEST_P(V7Crash, EveryCutOfRewritesInOneGroupKeepsAWholeVersion) {
  // Writes go to the members in turn: after the checkpoint each member's
  // group has a page it selects.
  const std::vector<std::string> workload = {
      "create db",         "write db 0 8192 1",    "write db 0 8192 2", "write db 0 8192 3", "checkpoint",
      "write db 0 4096 4", "write db 4096 4096 5", "write db 0 8192 6", "write db 0 4096 7", "write db 0 4096 8",
      "write db 0 4096 9"};
  crash_everywhere({7, GetParam()}, workload);
}

// Linux metadata: new entries of every kind, owner and mode changes, and
// extended attributes (one of 64 KiB, whose record spans many blocks), each
// its own commit and then a group: every cut keeps whole operations.
TEST_P(V7Crash, EveryCutOfLinuxMetadataChangesKeepsWholeOperations) {
  const std::vector<std::string> workload = {
      "node d 1 02775 1000 50",      "node d/f 0 0644 1001 7",       "node d/l 2 0777 0 0 ../target",
      "node fifo 3 0600 5 5",        "node tty 5 0620 0 5 0x401",    "chown 3 04755 0xFFFFFFFF 9",
      "xattr 3 user.big 65536 4",    "xattr 1 security.s 10 5",      "defer",
      "xattr 3 user.big 100 6",      "rmxattr 1 security.s",         "chown 2 0700 0 0",
      "node d/sock 4 0755 1 1",      "commit"};
  EXPECT_GT(crash_everywhere({7, GetParam(), 384ull << 20, header_format::kPosixMetadata}, workload), 0u);
}

INSTANTIATE_TEST_SUITE_P(, V7Crash, ::testing::Values(std::size_t{2}, std::size_t{3}),
                         [](const auto& info) { return std::to_string(info.param) + "Members"; });

// Each journal write that spans several blocks, cut right after it and with
// one block after its first torn on the last member that wrote it: the
// record is whole nowhere there, so that member ends at a torn tail, and the
// pool reopens before the group or, where every member tore, equally so.
TEST(V7CrashTear, ATornBlockInsideAMultiBlockRecordLosesTheWholeGroup) {
  const CrashPool shape{7, 2};
  const std::vector<std::string> workload = group_workload();
  testing::TempDir dir;
  const std::vector<std::string> states = testing::reference_states(dir.path(), shape, workload);
  const std::string script = testing::write_script(dir / "workload.txt", workload);
  const std::string dump_script = testing::write_script(dir / "dump.txt", {"dump"});
  const auto prepared = testing::prepare_crash_pool(dir / "prepared", shape, {});
  const std::vector<std::pair<std::string, std::string>> order{{"TESKAR_TEST_V4_MEMBER_ORDER", "0,1"}};
  const auto traced_members = testing::copy_crash_pool(prepared, dir / "traced");
  auto trace_env = order;
  trace_env.emplace_back("TESKAR_TEST_V4_TRACE_IO", "1");
  const ProgramResult traced = testing::run_driver(7, script, traced_members, trace_env);
  ASSERT_EQ(traced.exit_code, 0) << traced.err;

  constexpr std::uint64_t kAreas = 0x2000, kAreasEnd = 0x2000 + 2 * 0x2000000ull;
  const std::regex line("TESKAR_V4_IO (\\d+) write (\\d+) (\\d+)\n");
  std::size_t torn = 0;
  for (auto it = std::sregex_iterator(traced.err.begin(), traced.err.end(), line); it != std::sregex_iterator(); ++it) {
    const std::uint64_t offset = std::stoull((*it)[2]), length = std::stoull((*it)[3]);
    if (offset < kAreas || offset >= kAreasEnd || length < 3 * 4096) continue;  // a record of 2+ blocks and its marker
    const std::string at = "after:" + std::string((*it)[1]);
    SCOPED_TRACE(at);
    const auto folder = dir / ("tear-" + std::string((*it)[1]));
    const auto members = testing::copy_crash_pool(prepared, folder);
    auto env = order;
    env.emplace_back("TESKAR_TEST_V4_CRASH_AT", at);
    const ProgramResult crashed = testing::run_driver(7, script, members, env);
    ASSERT_EQ(crashed.exit_code, 86) << crashed.err;
    const std::size_t completed = testing::count_matches(crashed.out, "done \\d+\n");
    // The member that wrote last holds the whole write; tear its second block.
    const std::string& writer = members.back();
    testing::write_bytes(writer, offset + 4096 + 512, Bytes(4096 - 512, 0xA5));
    ++torn;
    const Reopened r = reopen(members, dump_script);
    EXPECT_TRUE(r.interrupted) << r.state;
    const auto range = acceptable_range(workload, completed);
    EXPECT_TRUE(within(states, r.state, {range.first, completed})) << "after " << completed << ":\n" << r.state;
    if (r.interrupted) testing::expect_repaired_to_clean(TESKAR_CHECK_PROGRAM, members, folder, 7, r.state);
    std::filesystem::remove_all(folder);
  }
  EXPECT_GT(torn, 0u) << "no record spanned several blocks";
}

}  // namespace
}  // namespace teskar
