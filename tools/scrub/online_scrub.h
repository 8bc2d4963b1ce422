#pragma once
// teskar-scrub of a mounted pool: the running teskar-mount verifies the pool
// while it serves, and this side prints the report it streams back.

#include <ostream>
#include <string>

namespace teskar::scrub_tool {

// Whether `argument` names a mount rather than a member: a drive letter and
// a colon ("V:"), or an absolute path of an existing folder.
bool is_mount_target(const std::string& argument);

// Asks the mount of this user on `target` to scrub its pool and prints the
// report as the offline scrub does; the same exit codes. A mount that does
// not answer, refuses (another scrub runs) or stops the scrub (it is being
// unmounted) ends with "status: ERROR" and the reason.
int scrub_mount(const std::string& target, std::ostream& out, std::ostream& err);

}  // namespace teskar::scrub_tool
