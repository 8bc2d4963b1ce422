#pragma once
// Crash-test hooks around every traced write and flush of a pool member.
//
// TESKAR_TEST_V4_CRASH_AT = "before:N" or "after:N" ends the process with exit
// code 86 just before or just after the N-th traced operation of the process.
// TESKAR_TEST_V4_TRACE_IO = "1" prints one line per traced operation to
// standard error. TESKAR_TEST_V4_MEMBER_ORDER = a comma-separated list of
// member indexes ("2,0") fixes the order in which members finish a step that
// runs on several members at once: the listed members run one after another,
// in the listed order, once every unlisted member of the step has finished.
// Without it, a step under a crash point runs its members one after another
// in index order, so that the N-th operation is the one a serial commit
// performs N-th and everything numbered before it has been performed.
// The configuration is read once, on the first traced operation; a
// configuration that fails to load is retried next time.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace teskar {

struct FaultConfig {
  std::uint64_t crash_index = 0;  // 0: no crash requested
  bool crash_after = false;
  bool trace = false;
  std::vector<std::uint8_t> member_order;  // empty: members of a step run at once
};

// Parses the two variables' values (null when unset).
// Throws Error(Unsupported) "invalid v4 crash-test point" or
// "invalid v4 crash-test index".
FaultConfig parse_fault_config(const char* crash_at, const char* trace_io);

// Parses TESKAR_TEST_V4_MEMBER_ORDER's value (null when unset): member
// indexes below 16, written in decimal digits, separated by single commas,
// none twice. Throws Error(Unsupported, "invalid v4 crash-test member order").
std::vector<std::uint8_t> parse_member_order(const char* member_order);

class FaultHooks {
 public:
  // Loads the configuration if needed and gives the next operation its
  // number (0 when hooks are idle), without tracing or crashing. Numbers are
  // handed out in the order of these calls, whichever thread later performs
  // the operations.
  static std::uint64_t number();

  // Runs on the thread about to perform operation `number`: traces it and
  // ends the process when asked to crash before it. Does nothing for 0.
  static void announce(std::uint64_t number, std::string_view name, std::uint64_t offset, std::uint64_t length);

  // Runs after the operation succeeded; ends the process when asked to crash
  // after operation `number`.
  static void after(std::uint64_t number);

  // Number of traced operations so far in this process.
  static std::uint64_t counter();

  // The loaded member order (see TESKAR_TEST_V4_MEMBER_ORDER above).
  static std::span<const std::uint8_t> member_order();

  // Whether a crash point is set (TESKAR_TEST_V4_CRASH_AT).
  static bool crash_requested();
};

}  // namespace teskar
