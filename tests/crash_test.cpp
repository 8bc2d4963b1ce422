// Crash consistency: every namespace and data workload, cut off at every
// traced write and flush, reopens to the state after a prefix of its
// operations with the operation in flight wholly present or wholly absent,
// also where journal areas are in their second use and still hold the
// records of their first.

#include <gtest/gtest.h>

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

TEST(Crash, NamespaceWorkloadTwoMembers) { testing::crash_at_every_point({6, 2}, kNamespaceWorkload); }

TEST(Crash, NamespaceWorkloadThreeMembers) { testing::crash_at_every_point({6, 3}, kNamespaceWorkload); }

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

TEST(Crash, WorkloadInReusedEpochsTwoMembers) {
  testing::crash_at_every_point({6, 2}, kReusedEpochWorkload, reused_epochs_setup(), TESKAR_CHECK_PROGRAM);
}

TEST(Crash, WorkloadInReusedEpochsThreeMembers) {
  testing::crash_at_every_point({6, 3}, kReusedEpochWorkload, reused_epochs_setup(), TESKAR_CHECK_PROGRAM);
}

}  // namespace
}  // namespace teskar
