#include "lib/core/fault_hooks.h"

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

const FaultConfig& loaded_config() {
  if (!loaded.load(std::memory_order_acquire)) {
    std::lock_guard lock(load_mutex);
    if (!loaded.load(std::memory_order_relaxed)) {
      config = parse_fault_config(std::getenv("TESKAR_TEST_V4_CRASH_AT"),
                                  std::getenv("TESKAR_TEST_V4_TRACE_IO"));
      loaded.store(true, std::memory_order_release);
    }
  }
  return config;
}

}  // namespace

FaultConfig parse_fault_config(const char* crash_at, const char* trace_io) {
  FaultConfig result;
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
  result.trace = trace_io != nullptr && std::string_view(trace_io) == "1";
  return result;
}

std::uint64_t FaultHooks::before(std::string_view name, std::uint64_t offset, std::uint64_t length) {
  const FaultConfig& c = loaded_config();
  if (c.crash_index == 0 && !c.trace) return 0;
  const std::uint64_t n = operation_counter.fetch_add(1) + 1;
  if (c.trace) {
    std::fprintf(stderr, "TESKAR_V4_IO %" PRIu64 " %.*s %" PRIu64 " %" PRIu64 "\n", n,
                 static_cast<int>(name.size()), name.data(), offset, length);
    std::fflush(stderr);
  }
  if (n == c.crash_index && !c.crash_after) std::_Exit(kCrashExitCode);
  return n;
}

void FaultHooks::after(std::uint64_t number) {
  const FaultConfig& c = loaded_config();
  if (number != 0 && c.crash_after && number == c.crash_index) std::_Exit(kCrashExitCode);
}

std::uint64_t FaultHooks::counter() { return operation_counter.load(); }

}  // namespace teskar
