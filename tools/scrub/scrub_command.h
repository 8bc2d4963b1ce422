#pragma once
// teskar-scrub's work: member paths in, a report and an exit code out.

#include <ostream>
#include <string>
#include <vector>

namespace teskar::scrub_tool {

// `args` excludes the program name; a first "--degraded" scrubs a pool that
// lost members from 1 to 16 paths (the members present, missing ones may be
// named too): blocks on missing members are listed as lost, never as damage.
// Exit codes: 0 clean, 1 usage or a failure that is not corruption, 2 damaged
// or lost blocks found or the pool is corrupt.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace teskar::scrub_tool
