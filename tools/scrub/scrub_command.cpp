#include "tools/scrub/scrub_command.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/core/error.h"
#include "lib/files/queries.h"
#include "lib/files/scrub.h"
#include "lib/layout/degraded_open.h"
#include "lib/layout/image_version.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "platform/process/command_line.h"
#include "tools/common/member_arguments.h"
#include "tools/scrub/online_scrub.h"
#include "tools/scrub/scrub_report.h"

namespace teskar::scrub_tool {
namespace {

// Whether the pool must be whole, or may have lost members (--degraded).
enum class Opening { Complete, Degraded };

std::uint64_t count_regular_files(const Pool& pool) {
  std::uint64_t files = 0;
  for (const FileInfo& info : list_files(pool)) files += info.kind == EntryKind::File ? 1 : 0;
  return files;
}

[[noreturn]] void refuse_without_checksums(std::uint32_t version) {
  throw Error(ErrorCode::Unsupported,
              "scrub requires a v5 or v6 pool; v" + std::to_string(version) + " data blocks carry no checksums to verify");
}

// Versions 5 to 7 carry a checksum for every data block; their pools open
// with their own version's open. Earlier versions carry none, so there is
// nothing to verify: refused as an error, never reported as damage. A member
// of no known version goes to the version 6 open, whose messages say what
// is wrong.
std::unique_ptr<Pool> open_for_scrub(const std::vector<std::filesystem::path>& paths) {
  const std::optional<std::uint32_t> version = image_format_version(paths.front());
  if (version && *version <= 4) refuse_without_checksums(*version);
  if (version == 5u) return open_v5_images(paths, PoolAccess::ExclusiveReadOnly);
  if (version == 7u) return open_v7_images(paths, PoolAccess::ExclusiveReadOnly);
  return open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
}

// A pool that lost members opens from the members present, read-only, with
// the version of the first member that can be read.
std::unique_ptr<Pool> open_degraded_for_scrub(const std::vector<std::filesystem::path>& paths) {
  const std::optional<std::uint32_t> version = first_member_version(paths);
  if (version && *version <= 4) refuse_without_checksums(*version);
  return open_degraded_images(version.value_or(6), paths);
}

int scrub(const std::vector<std::string>& args, Opening opening, std::ostream& out, std::ostream& err) {
  std::vector<std::filesystem::path> paths;
  for (const auto& arg : args) paths.push_back(std::filesystem::absolute(platform::path_from_utf8(arg)).lexically_normal());
  const auto pool = opening == Opening::Degraded ? open_degraded_for_scrub(paths) : open_for_scrub(paths);
  ScrubReport report(out, err);
  report.files(count_regular_files(*pool));
  const auto report_issue = [&](const ScrubIssue& issue) {
    if (issue.finding == ScrubFinding::Lost) {
      report.lost(issue, describe_member(*pool, issue.member));
    } else {
      report.damaged(issue);
    }
  };
  const std::uint64_t damaged = scrub_pool(*pool, report_issue, report.progress_callback());
  return report.finish(damaged);
}

}  // namespace

int run(const std::vector<std::string>& given, std::ostream& out, std::ostream& err) {
  constexpr const char* kUsage = "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n";
  if (given.size() == 1 && is_mount_target(given[0])) return scrub_mount(given[0], out, err);
  const Opening opening = !given.empty() && given.front() == "--degraded" ? Opening::Degraded : Opening::Complete;
  const std::vector<std::string> args(given.begin() + (opening == Opening::Degraded ? 1 : 0), given.end());
  const std::size_t fewest = opening == Opening::Degraded ? 1 : 2;
  if (args.size() < fewest || args.size() > 16) {
    err << kUsage;
    return 1;
  }
  if (!tools::report_member_path_problem(args, kUsage, err)) return 1;
  try {
    return scrub(args, opening, out, err);
  } catch (const Error& e) {
    return report_failure(e.code() == ErrorCode::Corrupted, e.what(), err);
  } catch (const std::exception& e) {
    return report_failure(false, e.what(), err);
  }
}

}  // namespace teskar::scrub_tool
