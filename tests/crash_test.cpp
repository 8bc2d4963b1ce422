// Crash consistency: every namespace and data workload, cut off at every
// traced write and flush, reopens to the state after a prefix of its
// operations with the operation in flight wholly present or wholly absent,
// also where journal areas are in their second use and still hold the
// records of their first. Members finish a commit or checkpoint step in any
// order, so the runs are repeated with each member held back until the
// others have finished; a pool left with the final record on some members
// only is mended by teskar-check --repair-final-tail.

#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "tests/support/crash_harness.h"

namespace teskar {
namespace {

const std::vector<std::string> kNamespaceWorkload = {
    "mkdir d",
    "create d/a",
    "create top",
    "resize top 10000",
    "rename d e",
    "setmeta 3 0x2 0 0 0 0",
    "overwrite top 0x20",
    "checkpoint",
    "create e/b",
    "delete e/a",
    "rename top e/top",
    "delete e/b",
};

TEST(Crash, NamespaceWorkloadTwoMembers) {
  testing::crash_at_every_point({6, 2}, kNamespaceWorkload, {}, TESKAR_CHECK_PROGRAM);
}

TEST(Crash, NamespaceWorkloadThreeMembers) {
  testing::crash_at_every_point({6, 3}, kNamespaceWorkload, {}, TESKAR_CHECK_PROGRAM);
}

struct HeldBack {
  std::size_t members;
  const char* member_order;      // the member that finishes each step last
  std::string required_holders;  // extra-record holders some cut must produce
  std::uint32_t version = 6;     // 7: a commit writes its record and end marker in one write per member
};

void PrintTo(const HeldBack& c, std::ostream* os) {
  *os << "v" << c.version << ", " << c.members << " members, member " << c.member_order << " last";
}

class CrashWithAMemberHeldBack : public ::testing::TestWithParam<HeldBack> {};

TEST_P(CrashWithAMemberHeldBack, EveryCutReopensConsistentAndIsRepairedToClean) {
  const HeldBack& c = GetParam();
  std::set<std::string> holders;
  testing::crash_at_every_point({c.version, c.members}, kNamespaceWorkload, {}, TESKAR_CHECK_PROGRAM,
                                {.member_order = c.member_order, .holders_seen = &holders});
  EXPECT_TRUE(holders.contains(c.required_holders)) << "no cut left the final record on exactly " << c.required_holders;
}

// Holding member k back and cutting its share of a commit before its first
// write leaves the final record on every member but k (with three members
// and k = 1: on members 0 and 2). Other cuts may leave it on other subsets.
INSTANTIATE_TEST_SUITE_P(, CrashWithAMemberHeldBack,
                         ::testing::Values(HeldBack{2, "0", "01"}, HeldBack{2, "1", "10"}, HeldBack{3, "0", "011"},
                                           HeldBack{3, "1", "101"}, HeldBack{3, "2", "110"},
                                           HeldBack{3, "1", "101", 7}),
                         [](const auto& info) {
                           return std::to_string(info.param.members) + "MembersMember" + info.param.member_order +
                                  "Last" + (info.param.version == 6 ? "" : "V" + std::to_string(info.param.version));
                         });

// With a crash point and no member order, a commit's members finish in index
// order, each writing its record and end marker and flushing before the
// next starts: after:N leaves the record on the first ceil(N / 3) members,
// and the pool is interrupted in its final commit until every member has it.
TEST(Crash, CrashPointWithoutMemberOrderCutsACommitMemberByMember) {
  for (std::size_t members : {2, 3}) {
    for (std::size_t n = 1; n <= 6; ++n) {
      const std::string what = std::to_string(members) + " members, after:" + std::to_string(n);
      testing::TempDir dir;
      const std::vector<std::string> pool = testing::format_crash_pool(dir.path(), {6, members});
      const testing::ProgramResult crashed =
          testing::run_driver(6, testing::write_script(dir / "create.txt", {"create f"}), pool,
                              {{"TESKAR_TEST_V4_CRASH_AT", "after:" + std::to_string(n)}});
      ASSERT_EQ(crashed.exit_code, 86) << what << "\n" << crashed.err;
      const std::size_t holding = (n + 2) / 3;
      std::string holders(members, '0');
      for (std::size_t i = 0; i < holding; ++i) holders[i] = '1';
      const testing::ProgramResult checked = testing::run_program(TESKAR_CHECK_PROGRAM, pool);
      const bool whole = holding == members;
      EXPECT_EQ(checked.exit_code, whole ? 0 : 2) << what << "\n" << checked.out << checked.err;
      EXPECT_NE(checked.out.find(whole ? "status: CLEAN\n" : "status: INTERRUPTED_FINAL_COMMIT\n"), std::string::npos)
          << what << "\n" << checked.out;
      EXPECT_EQ(testing::holders_of(checked.out, members), whole ? std::string(members, '1') : holders) << what;
    }
  }
}

// Fills part of both epoch areas and checkpoints until both are in their
// second use (generation 5): every block the workload's records go to, and
// the block after each, holds a whole record of the area's first use.
std::vector<std::string> reused_epochs_setup() {
  std::vector<std::string> lines = {"create spread"};
  for (int epoch = 0; epoch < 2; ++epoch) {
    for (int i = 1; i < 40; ++i) lines.push_back("resize spread " + std::to_string(i));
    lines.push_back("checkpoint");
  }
  lines.insert(lines.end(), {"resize spread 0", "checkpoint", "resize spread 1", "checkpoint"});
  return lines;
}

const std::vector<std::string> kReusedEpochWorkload = {
    "mkdir d",
    "create d/a",
    "write d/a 0 9000 1",
    "create top",
    "resize top 10000",
    "write top 4096 8192 2",
    "rename d e",
    "setmeta 3 0x2 0 0 0 0",
    "checkpoint",
    "write e/a 100 5000 3",
    "overwrite top 0x20",
    "create e/b",
    "delete e/a",
    "rename top e/top",
};

// A power cut inside a journal block write leaves that block torn on the
// member being written: the commit in flight is uncertain, never a lost pool.
TEST(Crash, TornJournalBlockReopensAsAnInterruptedCommit) {
  const std::vector<std::string> workload = {"mkdir d", "create d/a", "write d/a 0 9000 1", "rename d/a d/b"};
  for (std::size_t members : {2u, 3u}) {
    SCOPED_TRACE(std::to_string(members) + " members");
    testing::crash_with_torn_journal_writes({6, members}, workload, TESKAR_CHECK_PROGRAM);
  }
}

TEST(Crash, WorkloadInReusedEpochsTwoMembers) {
  testing::crash_at_every_point({6, 2}, kReusedEpochWorkload, reused_epochs_setup(), TESKAR_CHECK_PROGRAM);
}

TEST(Crash, WorkloadInReusedEpochsThreeMembers) {
  testing::crash_at_every_point({6, 3}, kReusedEpochWorkload, reused_epochs_setup(), TESKAR_CHECK_PROGRAM);
}

}  // namespace
}  // namespace teskar
