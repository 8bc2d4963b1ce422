#include "tools/check/library_acceptance.h"

#include <filesystem>

#include "lib/core/error.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/pool_open.h"
#include "platform/base/path_text.h"
#include "tools/check/corrupt.h"

namespace teskar::check {

std::unique_ptr<Pool> open_checked_pool(std::uint32_t version, const std::vector<std::filesystem::path>& paths,
                                        PoolAccess access) {
  switch (version) {
    case 2:
      // The single-area opens write nothing while they replay; they keep
      // no read-only mode of their own.
      return open_v2_images(paths.at(0), paths.at(1));
    case 3:
      return open_v3_images(paths);
    case 4:
      return open_v4_images(paths, access);
    case 5:
      return open_v5_images(paths, access);
    case 7:
      return open_v7_images(paths, access);
    default:
      return open_v6_images(paths, access);
  }
}

void prove_library_accepts(std::vector<MemberSummary>& members, const std::vector<std::string>& supplied_paths) {
  const std::uint32_t version = members.front().version;
  // The checker's own exclusive handles would keep the library out.
  for (MemberSummary& m : members) m.member.close();
  const std::vector<std::filesystem::path> paths = platform::paths_from_utf8(supplied_paths.begin(), supplied_paths.end());
  try {
    const auto pool = open_checked_pool(version, paths, PoolAccess::ExclusiveReadOnly);
  } catch (const Error& e) {
    if (e.code() == ErrorCode::Corrupted) throw Corrupt(e.what());
    throw;
  }
}

}  // namespace teskar::check
