#include "tools/scrub/scrub_command.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/core/error.h"
#include "lib/files/queries.h"
#include "lib/files/scrub.h"
#include "lib/layout/degraded_open.h"
#include "lib/layout/pool.h"
#include "lib/layout/image_version.h"
#include "lib/layout/pool_open.h"
#include "platform/command_line.h"
#include "platform/terminal.h"
#include "tools/common/member_arguments.h"
#include "tools/scrub/progress_line.h"

namespace teskar::scrub_tool {
namespace {

constexpr std::uint64_t kPrintedIssues = 1000;

// Whether the pool must be whole, or may have lost members (--degraded).
enum class Opening { Complete, Degraded };

std::uint64_t count_regular_files(const Pool& pool) {
  std::uint64_t files = 0;
  for (const FileInfo& info : list_files(pool)) files += info.kind == EntryKind::File ? 1 : 0;
  return files;
}

// The progress line on `err` while standard error is a terminal; cleared
// when the scrub ends, however it ends, before anything else is written.
class ScrubProgressDisplay {
 public:
  explicit ScrubProgressDisplay(std::ostream& err)
      : line_(err, ProgressLine::Clock::now()), shown_(platform::is_terminal(platform::StandardStream::Error)) {}
  ~ScrubProgressDisplay() { clear(); }

  ScrubProgressCallback callback() {
    if (!shown_) return {};
    return [this](const ScrubProgress& progress) { line_.update(progress, ProgressLine::Clock::now()); };
  }
  void clear() { line_.clear(); }

 private:
  ProgressLine line_;
  bool shown_;
};

[[noreturn]] void refuse_without_checksums(std::uint32_t version) {
  throw Error(ErrorCode::Unsupported,
              "scrub requires a v5 or v6 pool; v" + std::to_string(version) + " data blocks carry no checksums to verify");
}

// Versions 5 and 6 carry a checksum for every data block; their pools open
// with their own version's open. Earlier versions carry none, so there is
// nothing to verify: refused as an error, never reported as damage. A member
// of no known version goes to the version 6 open, whose messages say what
// is wrong.
std::unique_ptr<Pool> open_for_scrub(const std::vector<std::filesystem::path>& paths) {
  const std::optional<std::uint32_t> version = image_format_version(paths.front());
  if (version && *version <= 4) refuse_without_checksums(*version);
  if (version == 5u) return open_v5_images(paths, PoolAccess::ExclusiveReadOnly);
  return open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
}

// A pool that lost members opens from the members present, read-only, with
// the version of the first member that can be read.
std::unique_ptr<Pool> open_degraded_for_scrub(const std::vector<std::filesystem::path>& paths) {
  const std::optional<std::uint32_t> version = first_member_version(paths);
  if (version && *version <= 4) refuse_without_checksums(*version);
  return open_degraded_images(version.value_or(6), paths);
}

// The lost lines and status of a scrub that found no damage but data on
// missing members.
int report_lost_only(std::uint64_t lost, std::ostream& out) {
  out << "status: LOST (" << lost
      << " block(s) on missing members); every block of the members present is intact\n";
  return 2;
}

int scrub(const std::vector<std::string>& args, Opening opening, std::ostream& out, std::ostream& err) {
  std::vector<std::filesystem::path> paths;
  for (const auto& arg : args) paths.push_back(std::filesystem::absolute(platform::path_from_utf8(arg)).lexically_normal());
  const auto pool = opening == Opening::Degraded ? open_degraded_for_scrub(paths) : open_for_scrub(paths);
  out << "teskar-scrub: " << count_regular_files(*pool) << " file(s) scanned\n" << std::flush;
  std::uint64_t printed = 0, lost_extents = 0, lost = 0;
  ScrubProgressDisplay display(err);
  const auto report_issue = [&](const ScrubIssue& issue) {
    if (issue.finding == ScrubFinding::Lost) {
      lost += issue.blocks;
      if (lost_extents++ >= kPrintedIssues) return;
      display.clear();
      out << "  lost: file=" << issue.file << " member=" << static_cast<unsigned>(issue.member)
          << " logical=" << issue.logical << " blocks=" << issue.blocks << " ("
          << describe_member(*pool, issue.member) << " is missing)\n"
          << std::flush;
      return;
    }
    if (printed >= kPrintedIssues) return;
    ++printed;
    display.clear();  // a terminal may show standard output and error as one
    out << "  damaged: file=" << issue.file << " member=" << static_cast<unsigned>(issue.member)
        << " logical=" << issue.logical << " physical=" << issue.physical << "\n"
        << std::flush;
  };
  const std::uint64_t damaged = scrub_pool(*pool, report_issue, display.callback());
  display.clear();
  if (lost_extents > kPrintedIssues) out << "  ... " << lost_extents - kPrintedIssues << " more lost extent(s)\n";
  if (damaged == 0 && lost > 0) return report_lost_only(lost, out);
  if (damaged == 0) {
    out << "status: CLEAN\n";
    return 0;
  }
  if (printed < damaged) out << "  ... " << damaged - printed << " more damaged block(s)\n";
  if (lost > 0) out << "  lost: " << lost << " block(s) on missing members, not counted as damage\n";
  out << "status: DAMAGED (" << damaged << " block(s)); original bytes cannot be recovered without redundancy\n";
  return 2;
}

}  // namespace

int run(const std::vector<std::string>& given, std::ostream& out, std::ostream& err) {
  constexpr const char* kUsage = "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n";
  const Opening opening = !given.empty() && given.front() == "--degraded" ? Opening::Degraded : Opening::Complete;
  const std::vector<std::string> args(given.begin() + (opening == Opening::Degraded ? 1 : 0), given.end());
  const std::size_t fewest = opening == Opening::Degraded ? 1 : 2;
  if (args.size() < fewest || args.size() > 16) {
    err << "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n";
    return 1;
  }
  if (!tools::report_member_path_problem(args, kUsage, err)) return 1;
  try {
    return scrub(args, opening, out, err);
  } catch (const Error& e) {
    const bool corrupt = e.code() == ErrorCode::Corrupted;
    err << "status: " << (corrupt ? "CORRUPT" : "ERROR") << "\nreason: " << e.what() << "\n";
    return corrupt ? 2 : 1;
  } catch (const std::exception& e) {
    err << "status: ERROR\nreason: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace teskar::scrub_tool
