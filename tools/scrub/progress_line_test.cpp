/*
 * Checks progress_text against worked cases, and checks that ProgressLine draws at most once per
 * 250 ms and that clear erases only what was drawn.
 */
#include "tools/scrub/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace teskar::scrub_tool {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1 << 30;

TEST(ProgressLine, TextShowsBytesRateDamageAndTimeLeft) {
  struct Case {
    ScrubProgress progress;
    double seconds;
    std::string text;
  };
  // For example, 1.5 GiB in 3 s is 512 MiB/s, and the 4.5 GiB left take 9 s, so "0:09". 512 MiB in
  // 100 s is 5.12 MiB/s, shown as "5.1", and 10239.5 GiB left at that rate is 2047900 s.
  const Case cases[] = {
      {{0, 6 * kGiB, 0}, 0, "verified 0.0 B of 6.0 GiB (0%), 0.0 B/s, 0 damaged block(s), --:-- left"},
      {{3 * kGiB / 2, 6 * kGiB, 2}, 3, "verified 1.5 GiB of 6.0 GiB (25%), 512.0 MiB/s, 2 damaged block(s), 0:09 left"},
      {{512 * kMiB, 10240 * kGiB, 0},
       100,
       "verified 512.0 MiB of 10.0 TiB (0%), 5.1 MiB/s, 0 damaged block(s), 568:51:40 left"},
      {{6 * kGiB, 6 * kGiB, 1500},
       12,
       "verified 6.0 GiB of 6.0 GiB (100%), 512.0 MiB/s, 1500 damaged block(s), 0:00 left"},
      {{0, 0, 0}, 0, "verified 0.0 B of 0.0 B (100%), 0.0 B/s, 0 damaged block(s), --:-- left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_text(c.progress, std::chrono::duration<double>(c.seconds)), c.text);
  }
}

TEST(ProgressLine, RedrawsAtMostFourTimesASecondAndClearsWhatItDrew) {
  std::ostringstream terminal;
  const ProgressLine::Clock::time_point start{};
  ProgressLine line(terminal, start);
  line.clear();
  EXPECT_EQ(terminal.str(), "");  // nothing drawn, nothing to clear
  using std::chrono::milliseconds;
  int draws = 0;
  // 21 updates 50 ms apart; only those at least 250 ms after the last drawing write anything.
  for (int ms = 0; ms <= 1000; ms += 50) {
    const std::size_t before = terminal.str().size();
    line.update({static_cast<std::uint64_t>(ms) * kMiB, 1000 * kMiB, 0}, start + milliseconds(ms));
    draws += terminal.str().size() > before ? 1 : 0;
  }
  EXPECT_EQ(draws, 5);  // at 0, 250, 500, 750 and 1000 ms
  line.clear();
  // The first drawing, at 0 ms, shows nothing verified yet.
  EXPECT_TRUE(terminal.str().starts_with("\r\033[Kverified 0.0 B of 1000.0 MiB (0%)")) << terminal.str();
  // The 1000 ms drawing has everything verified and so "0:00 left"; clear's erase follows it
  // directly.
  EXPECT_TRUE(terminal.str().ends_with("0:00 left\r\033[K")) << terminal.str();
}

}  // namespace
}  // namespace teskar::scrub_tool
