/*
 * Produces the read-only lost-data listing. It takes the version from the first member with a
 * recognised header and opens the pool degraded from whichever paths exist. It then prints which
 * members are present, one line per file that find_lost_data reports, and two totals. Failures
 * surface as thrown errors; once the open succeeds the result is the clean exit code.
 */
#include "tools/check/lost_listing.h"

#include <filesystem>

#include "lib/core/error.h"
#include "lib/files/lost_data.h"
#include "lib/layout/degraded_open.h"
#include "platform/base/path_text.h"
#include "tools/check/check_command.h"

namespace teskar::check {
namespace {

void write_members(Pool& pool, std::ostream& out) {
  // The present count is the pool's member count minus the missing indices. Each missing member is
  // named by the device name the degraded open gave it.
  const std::vector<std::uint8_t> missing = missing_members(pool);
  out << "members: " << pool.member_count() - missing.size() << "/" << pool.member_count() << " present\n";
  for (std::uint8_t index : missing) {
    out << "  member[" << static_cast<unsigned>(index) << "]: missing (" << pool.members[index]->device().name()
        << ")\n";
  }
}

}  // namespace

int list_lost(const std::vector<std::string>& args, std::ostream& out) {
  const std::vector<std::filesystem::path> paths = platform::paths_from_utf8(args.begin(), args.end());
  const std::optional<std::uint32_t> version = first_member_version(paths);
  if (!version) throw Error(ErrorCode::Unsupported, "no member has a v4, v5 or v6 header");
  const std::unique_ptr<Pool> pool = open_degraded_images(*version, paths);
  out << "teskar-check: lost-data listing, read-only\n";
  out << "format: v" << *version << "\n";
  write_members(*pool, out);
  const LostData lost = find_lost_data(*pool);
  // The per-file lost bytes are summed here, so the final total matches exactly the lost lines
  // printed above it.
  std::uint64_t lost_bytes = 0;
  for (const LostFile& file : lost.files) {
    out << "lost: file=" << file.path << " size=" << file.size << " lost_bytes=" << file.lost_bytes << "\n";
    lost_bytes += file.lost_bytes;
  }
  out << "whole_files: " << lost.whole_files << " bytes=" << lost.whole_bytes << "\n";
  out << "lost_files: " << lost.files.size() << " lost_bytes=" << lost_bytes << "\n";
  return kExitClean;
}

}  // namespace teskar::check
