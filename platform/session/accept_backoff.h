#pragma once
// The pace of a listener that keeps serving when the system fails it (out of
// handles or descriptors, say): each failure in a row waits longer before
// the next try, up to a ceiling, and its error is told once per run of equal
// failures, so that a lasting failure neither spins nor floods the log.

#include <chrono>
#include <functional>

namespace teskar::platform {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstWait{100};
  static constexpr std::chrono::milliseconds kLongestWait{1000};

  // `on_failure` (which may be empty) hears the errors; it must outlive this.
  explicit AcceptBackoff(const std::function<void(int error)>& on_failure) : on_failure_(on_failure) {}

  // Notes a failure with the system's `error`, tells it when it differs from
  // the failure before (or follows a success), and returns how long to wait
  // before trying again: kFirstWait, doubled with every failure in a row up
  // to kLongestWait.
  std::chrono::milliseconds failed(int error);

  // A try went well: the next failure starts a new run.
  void succeeded();

 private:
  const std::function<void(int error)>& on_failure_;
  bool failing_ = false;
  int error_ = 0;  // of the last failure, while failing_
  std::chrono::milliseconds wait_ = kFirstWait;
};

}  // namespace teskar::platform
