/*
 * Reads the crash-test variables once per process and decides, around each traced device
 * operation, whether to print a trace line or end the process. parse_fault_config and
 * parse_member_order turn the raw values into a FaultConfig, which loaded_config caches behind a
 * mutex and an atomic flag. FaultHooks::number hands out numbers from one shared counter. announce
 * and after compare a number with the configured crash index just before and just after the
 * operation runs.
 */
#include "lib/core/fault_hooks.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "lib/core/error.h"

namespace teskar {
namespace {

constexpr int kCrashExitCode = 86;

// Leading zeros are stripped first, so "0007" gives 7 and an empty or all-zero text is refused,
// which keeps 0 free to mean no crash point. The check before each step keeps value*10+digit
// within 64 bits: with value 1844674407370955161, digit 5 still fits and digit 6 throws.
std::uint64_t parse_crash_index(std::string_view digits) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty()) throw Error(ErrorCode::Unsupported, "invalid v4 crash-test index");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error(ErrorCode::Unsupported, "invalid v4 crash-test index");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw Error(ErrorCode::Unsupported, "invalid v4 crash-test index");
    }
    value = value * 10 + digit;
  }
  return value;
}

// The configuration, loaded under `load_mutex` at most once successfully.
std::mutex load_mutex;
std::atomic<bool> loaded{false};
FaultConfig config;
std::atomic<std::uint64_t> operation_counter{0};

// Double-checked load: once loaded, the acquire read skips the lock, and inside the lock a relaxed
// read is enough. config and loaded change only after all three parses succeed, so a throwing
// parse leaves loaded false and the next call parses again.
const FaultConfig& loaded_config() {
  if (!loaded.load(std::memory_order_acquire)) {
    std::lock_guard lock(load_mutex);
    if (!loaded.load(std::memory_order_relaxed)) {
      FaultConfig loading = parse_fault_config(std::getenv("TESKAR_TEST_V4_CRASH_AT"),
                                               std::getenv("TESKAR_TEST_V4_TRACE_IO"));
      loading.member_order = parse_member_order(std::getenv("TESKAR_TEST_V4_MEMBER_ORDER"));
      config = std::move(loading);
      loaded.store(true, std::memory_order_release);
    }
  }
  return config;
}

}  // namespace

FaultConfig parse_fault_config(const char* crash_at, const char* trace_io) {
  FaultConfig result;
  // An unset or empty variable leaves crash_index at 0, meaning no crash point; the prefixes are
  // matched case-sensitively.
  if (crash_at != nullptr && *crash_at != '\0') {
    const std::string_view text(crash_at);
    std::string_view rest;
    if (text.starts_with("before:")) {
      rest = text.substr(7);
    } else if (text.starts_with("after:")) {
      rest = text.substr(6);
      result.crash_after = true;
    } else {
      throw Error(ErrorCode::Unsupported, "invalid v4 crash-test point");
    }
    result.crash_index = parse_crash_index(rest);
  }
  // Only the exact text "1" turns tracing on; "11" or "true" leave it off.
  result.trace = trace_io != nullptr && std::string_view(trace_io) == "1";
  return result;
}

std::vector<std::uint8_t> parse_member_order(const char* member_order) {
  std::vector<std::uint8_t> order;
  if (member_order == nullptr || *member_order == '\0') return order;
  std::string_view rest(member_order);
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Items are one or two digits, so "03" reads as 3, while "001" and the empty items of "1," or
    // ",1" are refused.
    if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string_view::npos) {
      throw Error(ErrorCode::Unsupported, "invalid v4 crash-test member order");
    }
    const auto index = static_cast<std::uint8_t>(item.size() == 1 ? item[0] - '0' : (item[0] - '0') * 10 + item[1] - '0');
    if (index >= 16 || std::find(order.begin(), order.end(), index) != order.end()) {
      throw Error(ErrorCode::Unsupported, "invalid v4 crash-test member order");
    }
    order.push_back(index);
    if (comma == std::string_view::npos) return order;
    rest.remove_prefix(comma + 1);
  }
}

std::uint64_t FaultHooks::number() {
  const FaultConfig& c = loaded_config();
  // Idle hooks return 0 without touching the counter, so counter() stays 0; otherwise numbering
  // starts at 1.
  if (c.crash_index == 0 && !c.trace) return 0;
  return operation_counter.fetch_add(1) + 1;
}

void FaultHooks::announce(std::uint64_t n, std::string_view name, std::uint64_t offset, std::uint64_t length) {
  if (n == 0) return;
  const FaultConfig& c = loaded_config();
  if (c.trace) {
    std::fprintf(stderr, "TESKAR_V4_IO %" PRIu64 " %.*s %" PRIu64 " %" PRIu64 "\n", n,
                 static_cast<int>(name.size()), name.data(), offset, length);
    std::fflush(stderr);
  }
  if (n == c.crash_index && !c.crash_after) std::_Exit(kCrashExitCode);
}

void FaultHooks::after(std::uint64_t number) {
  const FaultConfig& c = loaded_config();
  if (number != 0 && c.crash_after && number == c.crash_index) std::_Exit(kCrashExitCode);
}

std::uint64_t FaultHooks::counter() { return operation_counter.load(); }

std::span<const std::uint8_t> FaultHooks::member_order() { return loaded_config().member_order; }

bool FaultHooks::crash_requested() { return loaded_config().crash_index != 0; }

}  // namespace teskar
