/*
 * Formats and draws the scrub's progress line. progress_text builds the text from a ScrubProgress
 * and the time since start, using binary_size for byte counts and rates and duration_text for the
 * time left. ProgressLine::update rewrites the line in place behind an erase sequence at most once
 * per 250 ms, and clear erases it only when something was drawn.
 */
#include "tools/scrub/progress_line.h"

#include <cstdio>

namespace teskar::scrub_tool {
namespace {

constexpr std::chrono::milliseconds kRedrawPause{250};
constexpr const char* kEraseLine = "\r\033[K";  // back to the line's start, erase to its end

std::string binary_size(double bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  // Each step divides by 1024: for example, 1610612736 bytes takes three steps and gives "1.5
  // GiB"; anything larger than PiB stays in PiB.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string duration_text(double seconds) {
  // Rounded to the nearest second; 2047900 s gives "568:51:40", 9 s gives "0:09".
  const auto whole = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string progress_text(const ScrubProgress& progress, std::chrono::duration<double> elapsed) {
  const double verified = static_cast<double>(progress.verified_bytes);
  const double total = static_cast<double>(progress.total_bytes);
  // A zero total reads as 100% instead of dividing by zero; otherwise the percent is truncated, so
  // 0.5 GiB of 10 TiB shows 0%.
  const auto percent = progress.total_bytes == 0 ? 100 : static_cast<int>(verified * 100 / total);
  // With no elapsed time the rate is 0, which leads to "--:--" for the time left.
  const double rate = elapsed.count() > 0 ? verified / elapsed.count() : 0;
  const std::string left = rate > 0 ? duration_text((total - verified) / rate) : "--:--";
  return "verified " + binary_size(verified) + " of " + binary_size(total) + " (" + std::to_string(percent) + "%), " +
         binary_size(rate) + "/s, " + std::to_string(progress.damaged_blocks) + " damaged block(s), " + left + " left";
}

void ProgressLine::update(const ScrubProgress& progress, Clock::time_point now) {
  // The first update always draws; later ones within 250 ms of the last drawing are dropped, so
  // the newest progress may never show.
  if (drawn_ && now - last_drawn_ < kRedrawPause) return;
  // Erasing before writing keeps the tail of a longer previous text from staying on screen.
  terminal_ << kEraseLine << progress_text(progress, now - start_) << std::flush;
  last_drawn_ = now;
  drawn_ = true;
}

void ProgressLine::clear() {
  if (!drawn_) return;
  terminal_ << kEraseLine << std::flush;
  drawn_ = false;
}

}  // namespace teskar::scrub_tool
