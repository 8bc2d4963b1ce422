/*
 * Tests the parsing of the crash-test variables and, in child processes, how traced writes and
 * flushes on a PoolMember are numbered, traced and cut short. The parsing tests feed tables of
 * accepted and refused values straight to parse_fault_config and parse_member_order. The process
 * tests set the environment inside each EXPECT_EXIT child, because the configuration is loaded
 * only once per process. They then match the child's exit code and its exact standard-error text.
 */
#include "lib/core/fault_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/memory_device.h"
#include "lib/core/pool_member.h"

namespace teskar {
namespace {

TEST(FaultConfig, ParsesAcceptedValues) {
  struct Case {
    const char* crash_at;
    const char* trace;
    std::uint64_t index;
    bool after;
    bool traced;
  };
  // The all-ones index is the largest 64-bit value and still parses; trace texts other than "1"
  // leave tracing off.
  const Case cases[] = {
      {nullptr, nullptr, 0, false, false},
      {"", "1", 0, false, true},
      {"before:3", "11", 3, false, false},
      {"after:0007", "true", 7, true, false},
      {"after:18446744073709551615", "1", ~0ULL, true, true},
  };
  for (const Case& c : cases) {
    const FaultConfig f = parse_fault_config(c.crash_at, c.trace);
    EXPECT_EQ(f.crash_index, c.index) << (c.crash_at ? c.crash_at : "unset");
    EXPECT_EQ(f.crash_after, c.after);
    EXPECT_EQ(f.trace, c.traced);
  }
}

TEST(FaultConfig, RejectsBadValues) {
  struct Case {
    const char* crash_at;
    const char* message;
  };
  // A wrong or upper-case prefix fails with the point message; a bad, zero or overflowing number
  // after a valid prefix fails with the index message.
  const Case cases[] = {
      {"before:", "invalid v4 crash-test index"},
      {"after:0", "invalid v4 crash-test index"},
      {"after:x", "invalid v4 crash-test index"},
      {"after:1x", "invalid v4 crash-test index"},
      {"after:18446744073709551616", "invalid v4 crash-test index"},
      {"during:1", "invalid v4 crash-test point"},
      {"BEFORE:1", "invalid v4 crash-test point"},
  };
  for (const Case& c : cases) {
    try {
      parse_fault_config(c.crash_at, nullptr);
      ADD_FAILURE() << c.crash_at << " accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.crash_at;
      EXPECT_EQ(e.code(), ErrorCode::Unsupported);
    }
  }
}

TEST(FaultConfig, MemberOrderIsDistinctIndexesSeparatedByCommas) {
  struct Case {
    const char* value;
    std::vector<std::uint8_t> order;  // empty with a non-empty value: refused
  };
  const Case cases[] = {
      {nullptr, {}}, {"", {}}, {"1", {1}}, {"2,0,1", {2, 0, 1}}, {"15,03", {15, 3}},
      {"16", {}}, {"1,1", {}}, {"1,", {}}, {",1", {}}, {"1 ,2", {}}, {"x", {}}, {"001", {}},
  };
  for (const Case& c : cases) {
    const std::string value = c.value ? c.value : "unset";
    // A null or empty value, or a row with a non-empty expected order, must parse; every other row
    // must throw.
    if (c.value == nullptr || *c.value == '\0' || !c.order.empty()) {
      EXPECT_EQ(parse_member_order(c.value), c.order) << value;
      continue;
    }
    try {
      parse_member_order(c.value);
      ADD_FAILURE() << value << " accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid v4 crash-test member order") << value;
      EXPECT_EQ(e.code(), ErrorCode::Unsupported);
    }
  }
}

// The hooks read the environment once per process, so every case that sets
// it runs in a child process of its own.
class FaultHooksProcess : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for the child instead of forking a process
  // that may hold other threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // In the child: sets the variables and runs `count` traced writes and
  // flushes alternately on a hooked member, then exits 0.
  [[noreturn]] static void run_traced(const char* crash_at, const char* trace, int count) {
    if (crash_at) setenv("TESKAR_TEST_V4_CRASH_AT", crash_at, 1);
    if (trace) setenv("TESKAR_TEST_V4_TRACE_IO", trace, 1);
    PoolMember member(std::make_unique<MemoryDevice>(1 << 16), Hooks::Enabled);
    const Bytes block(16, 7);
    // Odd steps write 16 bytes at 4096*i and even steps flush, so operation 3 is the write at
    // 12288; "done i" prints only after step i returned.
    for (int i = 1; i <= count; ++i) {
      if (i % 2 == 1) {
        member.traced_write(4096 * i, block);
      } else {
        member.traced_flush();
      }
      fprintf(stderr, "done %d\n", i);
    }
    std::exit(0);
  }
};

TEST_F(FaultHooksProcess, CrashBeforeSkipsTheOperation) {
  // Operation 3 is traced and the process then ends before the write, so "done 3" never appears.
  EXPECT_EXIT(run_traced("before:3", "1", 5), ::testing::ExitedWithCode(86),
              "TESKAR_V4_IO 1 write 4096 16\ndone 1\nTESKAR_V4_IO 2 sync 0 0\ndone 2\n"
              "TESKAR_V4_IO 3 write 12288 16\n$");
}

TEST_F(FaultHooksProcess, CrashAfterPerformsTheOperation) {
  // With trace unset only the done lines print; operation 3 is performed and after() exits before
  // "done 3", so "done 2" ends the output.
  EXPECT_EXIT(run_traced("after:3", nullptr, 5), ::testing::ExitedWithCode(86), "done 2\n$");
}

TEST_F(FaultHooksProcess, TraceOnlyNumbersEveryOperationAndNeverExits) {
  EXPECT_EXIT(run_traced(nullptr, "1", 4), ::testing::ExitedWithCode(0),
              "TESKAR_V4_IO 3 write 12288 16\ndone 3\nTESKAR_V4_IO 4 sync 0 0\ndone 4\n$");
}

// With both variables unset, number() returns 0, announce does nothing, and the child's standard
// error must be empty.
TEST_F(FaultHooksProcess, IdleHooksPrintNothingAndCountNothing) {
  EXPECT_EXIT(
      {
        unsetenv("TESKAR_TEST_V4_CRASH_AT");
        unsetenv("TESKAR_TEST_V4_TRACE_IO");
        PoolMember member(std::make_unique<MemoryDevice>(1 << 16), Hooks::Enabled);
        member.traced_write(0, Bytes(8));
        member.traced_flush();
        std::exit(FaultHooks::counter() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// The flush after the repair is operation 1, because the failed loads never numbered anything.
TEST_F(FaultHooksProcess, FailedLoadFailsEachTracedOperationBeforeTheDevice) {
  EXPECT_EXIT(
      {
        setenv("TESKAR_TEST_V4_CRASH_AT", "during:1", 1);
        auto device = std::make_unique<MemoryDevice>(4096);
        MemoryDevice& raw = *device;
        PoolMember member(std::move(device), Hooks::Enabled);
        int failures = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
          // Each attempt reloads the bad variable and throws before the device is written, so byte
          // 0 stays 0.
          try {
            member.traced_write(0, Bytes(8, 1));
          } catch (const Error& e) {
            if (std::string(e.what()) == "invalid v4 crash-test point") ++failures;
          }
        }
        if (failures != 2 || raw.bytes()[0] != 0) std::exit(1);
        // Once the variable is mended, the next traced operation loads it.
        setenv("TESKAR_TEST_V4_CRASH_AT", "after:1", 1);
        member.traced_flush();  // operation 1: performed, then the process ends
        std::exit(0);
      },
      ::testing::ExitedWithCode(86), "");
}

// Runs in the test process itself: a disabled member never calls the hooks, so the bad value is
// never parsed and the counter stays 0.
TEST(PoolMember, HooksDisabledNeverLoadsConfiguration) {
  // With hooks disabled even an invalid variable is never read.
  setenv("TESKAR_TEST_V4_CRASH_AT", "during:1", 1);
  PoolMember member(std::make_unique<MemoryDevice>(4096), Hooks::Disabled);
  member.traced_write(0, Bytes(8, 1));
  member.traced_flush();
  unsetenv("TESKAR_TEST_V4_CRASH_AT");
  EXPECT_EQ(FaultHooks::counter(), 0u);
}

}  // namespace
}  // namespace teskar
