#include "tools/scrub/scrub_command.h"

#include <filesystem>

#include "lib/core/error.h"
#include "lib/files/queries.h"
#include "lib/files/scrub.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"

namespace teskar::scrub_tool {
namespace {

constexpr std::uint64_t kPrintedIssues = 1000;

std::uint64_t count_regular_files(const Pool& pool) {
  std::uint64_t files = 0;
  for (const FileInfo& info : list_files(pool)) files += info.kind == EntryKind::File ? 1 : 0;
  return files;
}

int scrub(const std::vector<std::string>& args, std::ostream& out) {
  std::vector<std::filesystem::path> paths;
  for (const auto& arg : args) paths.push_back(std::filesystem::absolute(arg).lexically_normal());
  const auto pool = open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
  out << "teskar-scrub: " << count_regular_files(*pool) << " file(s) scanned\n" << std::flush;
  std::uint64_t printed = 0;
  const std::uint64_t damaged = scrub_pool(*pool, [&](const ScrubIssue& issue) {
    if (printed >= kPrintedIssues) return;
    ++printed;
    out << "  damaged: file=" << issue.file << " member=" << static_cast<unsigned>(issue.member)
        << " logical=" << issue.logical << " physical=" << issue.physical << "\n";
  });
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
    return scrub(args, out);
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
