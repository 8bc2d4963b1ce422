#include "tools/scrub/scrub_command.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/core/error.h"
#include "lib/files/queries.h"
#include "lib/files/scrub.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tools/common/member_arguments.h"
#include "tools/scrub/pool_version.h"
#include "tools/scrub/online_scrub.h"
#include "tools/scrub/scrub_report.h"

namespace teskar::scrub_tool {
namespace {

std::uint64_t count_regular_files(const Pool& pool) {
  std::uint64_t files = 0;
  for (const FileInfo& info : list_files(pool)) files += info.kind == EntryKind::File ? 1 : 0;
  return files;
}

// Versions 5 and 6 carry a checksum for every data block; their pools open
// with their own version's open. Earlier versions carry none, so there is
// nothing to verify: refused as an error, never reported as damage. A member
// of no known version goes to the version 6 open, whose messages say what
// is wrong.
std::unique_ptr<Pool> open_for_scrub(const std::vector<std::filesystem::path>& paths) {
  const std::optional<std::uint32_t> version = member_format_version(paths.front());
  if (version && *version <= 4) {
    throw Error(ErrorCode::Unsupported, "scrub requires a v5 or v6 pool; v" + std::to_string(*version) +
                                            " data blocks carry no checksums to verify");
  }
  if (version == 5u) return open_v5_images(paths, PoolAccess::ExclusiveReadOnly);
  return open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
}

int scrub(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::filesystem::path> paths;
  for (const auto& arg : args) paths.push_back(std::filesystem::absolute(arg).lexically_normal());
  const auto pool = open_for_scrub(paths);
  ScrubReport report(out, err);
  report.files(count_regular_files(*pool));
  const std::uint64_t damaged =
      scrub_pool(*pool, [&](const ScrubIssue& issue) { report.damaged(issue); }, report.progress_callback());
  return report.finish(damaged);
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  constexpr const char* kUsage = "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n";
  if (args.size() == 1 && is_mount_target(args[0])) return scrub_mount(args[0], out, err);
  if (args.size() < 2 || args.size() > 16) {
    err << kUsage;
    return 1;
  }
  if (!tools::report_member_path_problem(args, kUsage, err)) return 1;
  try {
    return scrub(args, out, err);
  } catch (const Error& e) {
    return report_failure(e.code() == ErrorCode::Corrupted, e.what(), err);
  } catch (const std::exception& e) {
    return report_failure(false, e.what(), err);
  }
}

}  // namespace teskar::scrub_tool
