#pragma once
// teskar-mount's command line as its unit tests drive it: argument lists,
// a run with both streams captured, and the texts the refusals print.

#include <sstream>
#include <string>
#include <vector>

#include "tools/mount/mount_command.h"

namespace teskar::mount::testing {

using Args = std::vector<std::string>;

inline const std::string kUsage =
    "Usage: teskar-mount <drive-letter:> <member.img> <member.img> [up to 16 members]\n";
inline const std::string kDriveMessage = "Mount point must be a drive letter, such as P:\n";

inline Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RunResult {
  int code;
  std::string out, err;
};

// Runs teskar-mount's command with `args` (after the program name).
inline RunResult run_with(const Args& args) {
  std::ostringstream out, err;
  const int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace teskar::mount::testing
