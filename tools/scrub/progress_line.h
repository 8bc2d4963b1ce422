#pragma once
// The line that shows a person at a terminal how far a scrub has come:
// bytes verified of the total, the rate, damaged blocks so far and the time
// left. It is redrawn in place at most four times a second and cleared at
// the end, so that nothing of it stays between the report's lines.

#include <chrono>
#include <ostream>
#include <string>

#include "lib/files/scrub.h"

namespace teskar::scrub_tool {

// "verified 1.5 GiB of 6.0 GiB (25%), 412.0 MiB/s, 0 damaged block(s),
// 0:11 left": sizes in binary units with one decimal, the rate over
// `elapsed`, the time left at that rate ("--:--" before there is a rate).
std::string progress_text(const ScrubProgress& progress, std::chrono::duration<double> elapsed);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws on `terminal`, which must outlive the line; `start` is when the
  // scrub began, for the rate.
  ProgressLine(std::ostream& terminal, Clock::time_point start) : terminal_(terminal), start_(start) {}

  // Redraws the line for `progress` at `now`, unless it was drawn less than
  // a quarter of a second before.
  void update(const ScrubProgress& progress, Clock::time_point now);

  // Removes the line, when one was drawn.
  void clear();

 private:
  std::ostream& terminal_;
  Clock::time_point start_;
  Clock::time_point last_drawn_{};
  bool drawn_ = false;
};

}  // namespace teskar::scrub_tool
