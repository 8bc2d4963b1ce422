#pragma once
// Waiting for what another process, or the kernel, does in its own time.

#include <chrono>
#include <thread>

namespace teskar::testing {

// Looks at `done` every `every` until it holds (true) or `limit` has passed
// (false).
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace teskar::testing
