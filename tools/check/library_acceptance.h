#pragma once
// The checker's last word on a pool it found sound: whether the library
// accepts it. The checker's own readers judge structure only; the library
// also decodes every checkpoint and journal payload it replays, so a pool can
// pass the first and still be refused by the second. A verdict of CLEAN (or
// INTERRUPTED_FINAL_COMMIT) promises that the pool opens.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tools/check/member_summary.h"

namespace teskar::check {

// Opens the pool of `version` (2 to 7) through the library's image open of
// that version.
std::unique_ptr<Pool> open_checked_pool(std::uint32_t version, const std::vector<std::filesystem::path>& paths,
                                        PoolAccess access);

// Closes every member and opens the pool through the library in its
// exclusive read-only mode, which writes nothing, then closes it again.
// `supplied_paths` are the member paths in the order supplied.
// Throws Corrupt with the library's reason when the library refuses the pool
// as corrupt, and passes every other failure on (status ERROR).
void prove_library_accepts(std::vector<MemberSummary>& members, const std::vector<std::string>& supplied_paths);

}  // namespace teskar::check
