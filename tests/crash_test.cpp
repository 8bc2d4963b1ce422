// Crash consistency: every namespace and data workload, cut off at every
// traced write and flush, reopens to the state after a prefix of its
// operations with the operation in flight wholly present or wholly absent.
// Members finish a commit or checkpoint step in any order, so the runs are
// repeated with each member held back until the others have finished; a
// pool left with the final record on some members only is mended by
// teskar-check --repair-final-tail.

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

testing::ProgramResult check(std::vector<std::string> args) {
  return testing::run_program(TESKAR_CHECK_PROGRAM, args, {});
}

// Which members hold the extra final record ("101": members 0 and 2), read
// from the journal lines of teskar-check's report.
std::string holders_of(const std::string& report, std::size_t members) {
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

// Mends an interrupted pool with the checker and notes which members held
// the extra record.
testing::CrashOptions repaired(const std::string& member_order, std::set<std::string>& holders_seen) {
  testing::CrashOptions options;
  options.member_order = member_order;
  options.mend_interrupted = [&holders_seen](const std::vector<std::string>& members) {
    const testing::ProgramResult inspected = check(members);
    EXPECT_EQ(inspected.exit_code, 2) << inspected.out << inspected.err;
    EXPECT_NE(inspected.out.find("status: INTERRUPTED_FINAL_COMMIT\n"), std::string::npos) << inspected.out;
    holders_seen.insert(holders_of(inspected.out, members.size()));
    std::vector<std::string> args{"--repair-final-tail"};
    args.insert(args.end(), members.begin(), members.end());
    const testing::ProgramResult mended = check(args);
    EXPECT_EQ(mended.exit_code, 0) << mended.out << mended.err;
    EXPECT_NE(mended.out.find("status: REPAIRED\n"), std::string::npos) << mended.out;
    const testing::ProgramResult clean = check(members);
    EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("status: CLEAN\n"), std::string::npos) << clean.out;
  };
  return options;
}

TEST(Crash, NamespaceWorkloadTwoMembers) {
  std::set<std::string> holders;
  testing::crash_at_every_point({6, 2}, kNamespaceWorkload, repaired("", holders));
}

TEST(Crash, NamespaceWorkloadThreeMembers) {
  std::set<std::string> holders;
  testing::crash_at_every_point({6, 3}, kNamespaceWorkload, repaired("", holders));
}

struct HeldBack {
  std::size_t members;
  const char* member_order;                 // the member that finishes each step last
  std::string required_holders;             // extra-record holders some cut must produce
};

void PrintTo(const HeldBack& c, std::ostream* os) {
  *os << c.members << " members, member " << c.member_order << " last";
}

class CrashWithAMemberHeldBack : public ::testing::TestWithParam<HeldBack> {};

TEST_P(CrashWithAMemberHeldBack, EveryCutReopensConsistentAndIsRepairedToClean) {
  const HeldBack& c = GetParam();
  std::set<std::string> holders;
  testing::crash_at_every_point({6, c.members}, kNamespaceWorkload, repaired(c.member_order, holders));
  EXPECT_TRUE(holders.contains(c.required_holders)) << "no cut left the final record on exactly " << c.required_holders;
}

// Holding member k back and cutting its share of a commit before its first
// write leaves the final record on every member but k (with three members
// and k = 1: on members 0 and 2). Other cuts may leave it on other subsets.
INSTANTIATE_TEST_SUITE_P(, CrashWithAMemberHeldBack,
                         ::testing::Values(HeldBack{2, "0", "01"}, HeldBack{2, "1", "10"}, HeldBack{3, "0", "011"},
                                           HeldBack{3, "1", "101"}, HeldBack{3, "2", "110"}),
                         [](const auto& info) {
                           return std::to_string(info.param.members) + "MembersMember" + info.param.member_order +
                                  "Last";
                         });

}  // namespace
}  // namespace teskar
