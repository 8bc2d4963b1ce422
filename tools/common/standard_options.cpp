/*
 * Answers "--help" and "--version" only when one of them is the whole command line. Every other
 * command line is left to the caller.
 */
#include "tools/common/standard_options.h"

namespace teskar::tools {

std::string_view release_version() { return TESKAR_RELEASE_VERSION; }

std::optional<int> answer_standard_option(const std::vector<std::string>& args, std::string_view program,
                                          std::string_view help, std::ostream& out) {
  // With any second argument, even "--help" falls through to the program's own parsing.
  if (args.size() != 1) return std::nullopt;
  if (args[0] == "--help") {
    out << help << std::flush;
    return 0;
  }
  if (args[0] == "--version") {
    out << program << " (Teskar) " << release_version() << "\n" << std::flush;
    return 0;
  }
  return std::nullopt;
}

}  // namespace teskar::tools
