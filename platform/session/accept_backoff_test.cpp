/*
 * Checks AcceptBackoff against a table of cases. Each case feeds a sequence of tries, with error 0
 * meaning a success, then compares the errors the callback heard and the wait returned after each
 * failure.
 */
#include "platform/session/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace teskar::platform {
namespace {

using std::chrono::milliseconds;

// A failure with an error, or (error 0) a try that went well.
constexpr int kSuccess = 0;

TEST(AcceptBackoff, WaitsLongerWithEveryFailureInARowAndTellsEachRunOnce) {
  struct Case {
    const char* what;
    std::vector<int> tries;
    std::vector<int> told;
    std::vector<milliseconds> waits;  // after each failure
  };
  // In the second case no success intervenes, so the wait keeps doubling, 100, 200, 400, 800,
  // across a change of error, while each change is told again.
  const Case cases[] = {
      {"one lasting failure", {24, 24, 24, 24, 24, 24},
       {24},
       {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1000),
        milliseconds(1000)}},
      {"another error is told, the wait keeps growing", {24, 8, 8, 24},
       {24, 8, 24},
       {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800)}},
      {"a success ends the run", {24, 24, kSuccess, 24},
       {24, 24},
       {milliseconds(100), milliseconds(200), milliseconds(100)}},
  };
  for (const Case& c : cases) {
    std::vector<int> told;
    // AcceptBackoff keeps only a reference to its callback, so `hear` is declared before `backoff`
    // and outlives it within this loop body.
    const std::function<void(int)> hear = [&](int error) { told.push_back(error); };
    AcceptBackoff backoff(hear);
    std::vector<milliseconds> waits;
    for (const int error : c.tries) {
      if (error == kSuccess) {
        backoff.succeeded();
      } else {
        waits.push_back(backoff.failed(error));
      }
    }
    EXPECT_EQ(told, c.told) << c.what;
    EXPECT_EQ(waits, c.waits) << c.what;
  }
}

}  // namespace
}  // namespace teskar::platform
