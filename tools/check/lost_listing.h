#pragma once
// teskar-check --list-lost: what a pool that lost members still holds.
//
// Opens the pool through the library's degraded open (read-only, writes
// nothing) from the member paths that exist and prints, for every file with
// data on a missing member, its path, size and lost bytes, then how many
// files are whole and how many bytes they hold.

#include <ostream>
#include <string>
#include <vector>

namespace teskar::check {

// Writes the listing of the pool that `paths` (1 to 16, some of them
// possibly missing) belong to:
//   teskar-check: lost-data listing, read-only
//   format: vN
//   members: P/N present
//     member[i]: missing (path as given, or "identity " + hex)   one per missing member
//   lost: file=PATH size=S lost_bytes=L                           one per file, in table order
//   whole_files: F bytes=B
//   lost_files: F lost_bytes=L
// Returns kExitClean. Throws Error from the degraded open (the caller maps
// Corrupted to CORRUPT and everything else to ERROR) and
// Error(Unsupported, "no member has a v4, v5 or v6 header") when no path
// shows which version to open.
int list_lost(const std::vector<std::string>& paths, std::ostream& out);

}  // namespace teskar::check
