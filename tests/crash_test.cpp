// Crash consistency: every namespace and data workload, cut off at every
// traced write and flush, reopens to the state after a prefix of its
// operations with the operation in flight wholly present or wholly absent.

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

}  // namespace
}  // namespace teskar
