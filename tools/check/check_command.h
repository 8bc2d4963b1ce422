#pragma once
// teskar-check's work: arguments in, report lines and an exit code out.

#include <ostream>
#include <string>
#include <vector>

namespace teskar::check {

// Exit codes.
inline constexpr int kExitClean = 0;        // CLEAN, or REPAIRED in repair mode
inline constexpr int kExitError = 1;        // usage error, or status ERROR
inline constexpr int kExitInterrupted = 2;  // INTERRUPTED_FINAL_COMMIT (inspection only)
inline constexpr int kExitCorrupt = 3;      // CORRUPT, or PENDING_REPAIR

// `args` excludes the program name. The report goes to `out`; the usage text
// and the final CORRUPT or ERROR lines go to `err`. In repair mode the
// process may end inside with the test exit code 89.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace teskar::check
