#pragma once
// teskar-format's work: arguments in, report lines and an exit code out.

#include <ostream>
#include <string>
#include <vector>

namespace teskar::format_tool {

// `args` excludes the program name. Exit codes: 0 created, 1 formatting
// failed, 2 usage error or invalid size.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace teskar::format_tool
