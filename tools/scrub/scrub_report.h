#pragma once
// What teskar-scrub prints for a scrub, offline or of a mounted pool: the
// scanned line, the first 1000 damaged blocks, the final status line, and
// the progress line on a terminal meanwhile.

#include <cstdint>
#include <ostream>
#include <string>

#include "lib/files/scrub.h"
#include "tools/scrub/progress_line.h"

namespace teskar::scrub_tool {

class ScrubReport {
 public:
  // Writes the report to `out`, the progress line to `err` while standard
  // error is a terminal. Both must outlive the report.
  ScrubReport(std::ostream& out, std::ostream& err);
  ~ScrubReport() { progress_.clear(); }
  ScrubReport(const ScrubReport&) = delete;
  ScrubReport& operator=(const ScrubReport&) = delete;

  // "teskar-scrub: N file(s) scanned".
  void files(std::uint64_t count);

  // One damaged block: its line, for the first 1000.
  void damaged(const ScrubIssue& issue);

  // One extent on a missing member (a degraded scrub), named
  // `missing_member`: its line, for the first 1000; its blocks are counted
  // apart from damage.
  void lost(const ScrubIssue& issue, const std::string& missing_member);

  // Redraws the progress line (on a terminal only).
  void progress(const ScrubProgress& progress);

  // The callback that draws the progress line, empty when there is none.
  ScrubProgressCallback progress_callback();

  // The lines after the last damaged block for `damaged` blocks in all, and
  // the exit code: 0 clean, 2 damaged or lost.
  int finish(std::uint64_t damaged);

  // Removes the progress line before anything else is written to `err`.
  void clear_progress() { progress_.clear(); }

 private:
  std::ostream& out_;
  ProgressLine progress_;
  bool terminal_;
  std::uint64_t printed_ = 0;
  std::uint64_t lost_extents_ = 0;
  std::uint64_t lost_blocks_ = 0;
};

// Writes "status: CORRUPT" (when `corrupt`) or "status: ERROR", then
// "reason: " and `message`, to `err`; returns the exit code, 2 or 1.
int report_failure(bool corrupt, const std::string& message, std::ostream& err);

}  // namespace teskar::scrub_tool
