#pragma once
// The two arguments every Teskar program answers the way Linux programs do:
// "--help" prints the program's help on standard output and "--version" one
// line naming the program and the release; both end with exit code 0. Each
// is recognised only as the sole argument, so that no command line the
// programs took before changes meaning.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace teskar::tools {

// The release all programs of this build belong to, such as "0.1.0".
std::string_view release_version();

// When `args` (without the program name) is exactly "--help" or exactly
// "--version", writes `help` or the line "<program> (Teskar) <release>" to
// `out` and returns the exit code 0; otherwise writes nothing and returns
// nothing.
std::optional<int> answer_standard_option(const std::vector<std::string>& args, std::string_view program,
                                          std::string_view help, std::ostream& out);

}  // namespace teskar::tools
