#pragma once
// Pending repairs: finding the undo sidecars beside the members, putting the
// saved records back, and removing staging files that an interrupted repair
// left. A restore checks everything before it writes anything, so a refused
// restore leaves members and sidecars exactly as they were.

#include <ostream>
#include <string>
#include <vector>

#include "tools/check/member_summary.h"
#include "tools/check/undo_sidecar.h"

namespace teskar::check {

// Reads the sidecar of every member that has one, in supplied order.
// Throws the sidecar read failures and Corrupt "repair sidecar does not match
// its member: " + path when a sidecar's version, pool ID, member ID or member
// index is not its member's.
std::vector<UndoSidecar> find_sidecars(const std::vector<MemberSummary>& members);

// Checks that `sidecars` (as found, at least one) describe one interrupted
// record of this complete pool, writes every saved record back, checks that
// the pool is whole again, removes the sidecars and writes the recovery line
// to `out`. REQUIRES: members opened writable.
// Throws Corrupt with the restore refusals ("repair sidecars require every
// pool member" through "repair sidecar target changed unexpectedly; refusing
// restore"), the analysis failures, the member write failures and those of
// remove_repair_file.
void restore_sidecars(std::vector<MemberSummary>& members, const std::vector<UndoSidecar>& sidecars, std::ostream& out);

// Removes every member's staging file, if any.
void remove_staging_files(const std::vector<MemberSummary>& members);

// Removes a sidecar or staging file. Throws std::runtime_error "cannot remove
// repair sidecar: " + path + the system-error suffix.
void remove_repair_file(const std::string& path);

}  // namespace teskar::check
