/*
 * Implements ScrubReport, which prints damaged and lost findings to `out` as they arrive and
 * counts them. It draws progress on a terminal's standard error and settles the status and exit
 * code in finish. Each finding line is flushed and follows an erase of the progress line, so the
 * two never share a line. report_failure covers scrubs that end without a result: it writes
 * CORRUPT or ERROR with the reason.
 */
#include "tools/scrub/scrub_report.h"

#include "platform/base/terminal.h"

namespace teskar::scrub_tool {
namespace {

// The cap applies separately to damaged lines and to lost-extent lines; anything past it is only
// counted.
constexpr std::uint64_t kPrintedIssues = 1000;

}  // namespace

ScrubReport::ScrubReport(std::ostream& out, std::ostream& err)
    : out_(out),
      progress_(err, ProgressLine::Clock::now()),
      terminal_(platform::is_terminal(platform::StandardStream::Error)) {}

void ScrubReport::files(std::uint64_t count) {
  out_ << "teskar-scrub: " << count << " file(s) scanned\n" << std::flush;
}

void ScrubReport::damaged(const ScrubIssue& issue) {
  // printed_ stops at 1000; finish gets the full damaged count from its argument.
  if (printed_ >= kPrintedIssues) return;
  ++printed_;
  progress_.clear();  // a terminal may show standard output and error as one
  out_ << "  damaged: file=" << issue.file << " member=" << static_cast<unsigned>(issue.member)
       << " logical=" << issue.logical << " physical=" << issue.physical << "\n"
       << std::flush;
}

void ScrubReport::lost(const ScrubIssue& issue, const std::string& missing_member) {
  // Blocks are summed and extents counted even past the cap, so finish can give totals and say how
  // many lines were left out.
  lost_blocks_ += issue.blocks;
  // The post-increment prints extents 0 to 999, that is, the first 1000.
  if (lost_extents_++ >= kPrintedIssues) return;
  progress_.clear();
  out_ << "  lost: file=" << issue.file << " member=" << static_cast<unsigned>(issue.member)
       << " logical=" << issue.logical << " blocks=" << issue.blocks << " (" << missing_member << " is missing)\n"
       << std::flush;
}

void ScrubReport::progress(const ScrubProgress& progress) {
  if (terminal_) progress_.update(progress, ProgressLine::Clock::now());
}

ScrubProgressCallback ScrubReport::progress_callback() {
  // An empty callback when standard error is not a terminal.
  if (!terminal_) return {};
  // Captures this, so the callback must not be used after the report is destroyed.
  return [this](const ScrubProgress& p) { progress(p); };
}

int ScrubReport::finish(std::uint64_t damaged) {
  progress_.clear();
  // For example, 1200 lost extents gives "... 200 more lost extent(s)".
  if (lost_extents_ > kPrintedIssues) out_ << "  ... " << lost_extents_ - kPrintedIssues << " more lost extent(s)\n";
  // Lost blocks without any damage give LOST and exit 2; when there is damage as well, DAMAGED
  // wins and the lost blocks get a note.
  if (damaged == 0 && lost_blocks_ > 0) {
    out_ << "status: LOST (" << lost_blocks_
         << " block(s) on missing members); every block of the members present is intact\n";
    return 2;
  }
  if (damaged == 0) {
    out_ << "status: CLEAN\n";
    return 0;
  }
  // For example, 1500 damaged blocks leaves 1000 printed and gives "... 500 more damaged
  // block(s)".
  if (printed_ < damaged) out_ << "  ... " << damaged - printed_ << " more damaged block(s)\n";
  if (lost_blocks_ > 0) out_ << "  lost: " << lost_blocks_ << " block(s) on missing members, not counted as damage\n";
  out_ << "status: DAMAGED (" << damaged << " block(s)); original bytes cannot be recovered without redundancy\n";
  return 2;
}

int report_failure(bool corrupt, const std::string& message, std::ostream& err) {
  err << "status: " << (corrupt ? "CORRUPT" : "ERROR") << "\nreason: " << message << "\n";
  // Corruption exits 2 like damage; every other failure exits 1.
  return corrupt ? 2 : 1;
}

}  // namespace teskar::scrub_tool
