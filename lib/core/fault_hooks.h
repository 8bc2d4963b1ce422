#pragma once
// Crash-test hooks around every traced write and flush of a pool member.
//
// TESKAR_TEST_V4_CRASH_AT = "before:N" or "after:N" ends the process with exit
// code 86 just before or just after the N-th traced operation of the process.
// TESKAR_TEST_V4_TRACE_IO = "1" prints one line per traced operation to
// standard error. The configuration is read once, on the first traced
// operation; a configuration that fails to load is retried next time.

#include <cstdint>
#include <string_view>

namespace teskar {

struct FaultConfig {
  std::uint64_t crash_index = 0;  // 0: no crash requested
  bool crash_after = false;
  bool trace = false;
};

// Parses the two variables' values (null when unset).
// Throws Error(Unsupported) "invalid v4 crash-test point" or
// "invalid v4 crash-test index".
FaultConfig parse_fault_config(const char* crash_at, const char* trace_io);

class FaultHooks {
 public:
  // Runs before a traced operation: loads the configuration if needed,
  // numbers the operation, traces it and ends the process when asked to crash
  // before it. Returns the operation's number (0 when hooks are idle).
  static std::uint64_t before(std::string_view name, std::uint64_t offset, std::uint64_t length);

  // Runs after the operation succeeded; ends the process when asked to crash
  // after operation `number`.
  static void after(std::uint64_t number);

  // Number of traced operations so far in this process.
  static std::uint64_t counter();
};

}  // namespace teskar
