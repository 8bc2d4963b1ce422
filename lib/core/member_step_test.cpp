#include "lib/core/member_step.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/core/error.h"
#include "lib/core/memory_device.h"

namespace teskar {
namespace {

// A member device whose writes fail with its own message.
class FailingDevice final : public MemberDevice {
 public:
  explicit FailingDevice(std::string message) : message_(std::move(message)) {}
  std::uint64_t size() override { return 0; }
  std::uint64_t read(std::uint64_t, void*, std::uint64_t) override { return 0; }
  std::uint64_t write(std::uint64_t, const void*, std::uint64_t) override { throw Error(ErrorCode::IoFailure, message_); }
  void flush() override { ++flushes; }
  int flushes = 0;

 private:
  std::string message_;
};

std::unique_ptr<PoolMember> member_over(std::unique_ptr<MemberDevice> device, std::size_t index,
                                        Hooks hooks = Hooks::Disabled) {
  auto member = std::make_unique<PoolMember>(std::move(device), hooks);
  member->index = static_cast<std::uint8_t>(index);
  return member;
}

TEST(MemberStep, FirstFailureInMemberOrderIsThrownAfterEveryMemberHadItsTurn) {
  std::vector<std::unique_ptr<PoolMember>> members;
  members.push_back(member_over(std::make_unique<MemoryDevice>(8192), 0));
  members.push_back(member_over(std::make_unique<FailingDevice>("member 1 failed"), 1));
  members.push_back(member_over(std::make_unique<FailingDevice>("member 2 failed"), 2));
  members.push_back(member_over(std::make_unique<MemoryDevice>(8192), 3));
  MemberWorkers workers;
  const Bytes block(4096, 0x5A);
  MemberStep step;
  for (auto& m : members) {
    step.write(*m, 4096, block);
    step.flush(*m);
  }
  try {
    step.run(workers);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "member 1 failed");
    EXPECT_EQ(e.code(), ErrorCode::IoFailure);
  }
  for (std::size_t i : {0, 3}) {
    auto& device = static_cast<MemoryDevice&>(members[i]->device());
    EXPECT_EQ(Bytes(device.bytes().begin() + 4096, device.bytes().end()), block) << i;
    EXPECT_EQ(device.flushes, 1u) << i;
  }
  // A member whose write failed does not flush.
  for (std::size_t i : {1, 2}) EXPECT_EQ(static_cast<FailingDevice&>(members[i]->device()).flushes, 0) << i;
}

// The hooks read the environment once per process: each case runs in a child.
class MemberStepProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // In the child: a write and a flush on each of three hooked members in
  // one step, with the given crash point and member order, tracing on.
  [[noreturn]] static void run_step(const char* crash_at, const char* order) {
    if (crash_at) setenv("TESKAR_TEST_V4_CRASH_AT", crash_at, 1);
    setenv("TESKAR_TEST_V4_MEMBER_ORDER", order, 1);
    setenv("TESKAR_TEST_V4_TRACE_IO", "1", 1);
    std::vector<std::unique_ptr<PoolMember>> members;
    for (std::size_t i = 0; i < 3; ++i) members.push_back(member_over(std::make_unique<MemoryDevice>(0), i, Hooks::Enabled));
    const Bytes block(16, 1);
    MemberWorkers workers;
    MemberStep step;
    for (auto& m : members) {
      step.write(*m, 4096 * (m->index + 1), block);
      step.flush(*m);
    }
    step.run(workers);
    std::exit(0);
  }
};

// Numbers follow member index order whichever member performs first.
TEST_F(MemberStepProcess, OperationsAreNumberedInMemberOrderAndFinishInTheOrderAsked) {
  EXPECT_EXIT(run_step(nullptr, "2,0,1"), ::testing::ExitedWithCode(0),
              "^TESKAR_V4_IO 5 write 12288 16\nTESKAR_V4_IO 6 sync 0 0\n"
              "TESKAR_V4_IO 1 write 4096 16\nTESKAR_V4_IO 2 sync 0 0\n"
              "TESKAR_V4_IO 3 write 8192 16\nTESKAR_V4_IO 4 sync 0 0\n$");
}

TEST_F(MemberStepProcess, ListedMemberWaitsForTheOthersBeforeItsCrashPoint) {
  // Member 1 goes last: its write (operation 3) ends the process only after
  // members 0 and 2 have finished.
  for (const char* earlier : {"TESKAR_V4_IO 2 sync 0 0\n", "TESKAR_V4_IO 6 sync 0 0\n"}) {
    EXPECT_EXIT(run_step("before:3", "1"), ::testing::ExitedWithCode(86),
                std::string(earlier) + ".*TESKAR_V4_IO 3 write 8192 16\n$");
  }
}

// Without a member order, a crash point still finds every operation
// numbered before it performed and none after it: members go in index order.
TEST_F(MemberStepProcess, CrashPointWithoutOrderCutsWhereASerialStepWould) {
  for (int n = 1; n <= 6; ++n) {
    std::string expected = "^";
    for (int k = 1; k <= n; ++k) {
      const int member = (k - 1) / 2;
      expected += k % 2 == 1 ? "TESKAR_V4_IO " + std::to_string(k) + " write " + std::to_string(4096 * (member + 1)) + " 16\n"
                             : "TESKAR_V4_IO " + std::to_string(k) + " sync 0 0\n";
    }
    EXPECT_EXIT(run_step(("after:" + std::to_string(n)).c_str(), ""), ::testing::ExitedWithCode(86), expected + "$")
        << n;
  }
}

TEST_F(MemberStepProcess, CrashAfterAMemberFlushLeavesTheLaterMembersUntouched) {
  EXPECT_EXIT(run_step("after:2", "0,1,2"), ::testing::ExitedWithCode(86),
              "^TESKAR_V4_IO 1 write 4096 16\nTESKAR_V4_IO 2 sync 0 0\n$");
}

}  // namespace
}  // namespace teskar
