/*
 * Paces retries after failed accepts: the first failure waits kFirstWait, each further one doubles
 * the wait up to kLongestWait, and a success starts over.
 */
#include "platform/session/accept_backoff.h"

#include <algorithm>

namespace teskar::platform {

std::chrono::milliseconds AcceptBackoff::failed(int error) {
  const bool news = !failing_ || error != error_;
  // Successive failures wait kFirstWait, then twice, then four times as long, and so on, never
  // longer than kLongestWait.
  const std::chrono::milliseconds wait = failing_ ? std::min(wait_ * 2, kLongestWait) : kFirstWait;
  failing_ = true;
  error_ = error;
  wait_ = wait;
  // The callback runs only when a run of failures starts or its error changes, so a repeating
  // error is reported once per run.
  if (news && on_failure_) on_failure_(error);
  return wait;
}

void AcceptBackoff::succeeded() {
  failing_ = false;
  wait_ = kFirstWait;
}

}  // namespace teskar::platform
