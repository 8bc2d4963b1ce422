#include "platform/command_line.h"
#include "tools/scrub/scrub_command.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "lib/core/error.h"
#include "lib/files/queries.h"
#include "lib/files/scrub.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "platform/terminal.h"
#include "tools/scrub/pool_version.h"
#include "tools/scrub/progress_line.h"

namespace teskar::scrub_tool {
namespace {

constexpr std::uint64_t kPrintedIssues = 1000;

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

// Versions 5 and 6 carry a checksum for every data block; their pools open
// with their own version's open. Version 4 carries none, so there is nothing
// to verify: refused as an error, never reported as damage. Any other
// member goes to the version 6 open, whose messages say what is wrong.
std::unique_ptr<Pool> open_for_scrub(const std::vector<std::filesystem::path>& paths) {
  const std::optional<std::uint32_t> version = member_format_version(paths.front());
  if (version == 4u) {
    throw Error(ErrorCode::Unsupported, "scrub requires a v5 or v6 pool; v4 data blocks carry no checksums to verify");
  }
  if (version == 5u) return open_v5_images(paths, PoolAccess::ExclusiveReadOnly);
  return open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
}

int scrub(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::filesystem::path> paths;
  for (const auto& arg : args) paths.push_back(std::filesystem::absolute(platform::path_from_utf8(arg)).lexically_normal());
  const auto pool = open_for_scrub(paths);
  out << "teskar-scrub: " << count_regular_files(*pool) << " file(s) scanned\n" << std::flush;
  std::uint64_t printed = 0;
  ScrubProgressDisplay display(err);
  const auto report_issue = [&](const ScrubIssue& issue) {
    if (printed >= kPrintedIssues) return;
    ++printed;
    display.clear();  // a terminal may show standard output and error as one
    out << "  damaged: file=" << issue.file << " member=" << static_cast<unsigned>(issue.member)
        << " logical=" << issue.logical << " physical=" << issue.physical << "\n"
        << std::flush;
  };
  const std::uint64_t damaged = scrub_pool(*pool, report_issue, display.callback());
  display.clear();
  if (damaged == 0) {
    out << "status: CLEAN\n";
    return 0;
  }
  if (printed < damaged) out << "  ... " << damaged - printed << " more damaged block(s)\n";
  out << "status: DAMAGED (" << damaged << " block(s)); original bytes cannot be recovered without redundancy\n";
  return 2;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || args.size() > 16) {
    err << "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n";
    return 1;
  }
  try {
    return scrub(args, out, err);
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
