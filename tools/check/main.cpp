/*
 * Gets the process arguments, answers --help and --version through the standard option handler,
 * and otherwise passes the arguments to the checker's run.
 */
#include <iostream>

#include "platform/process/command_line.h"
#include "tools/check/check_command.h"
#include "tools/check/help_text.h"
#include "tools/common/standard_options.h"

int main(int argc, char** argv) {
  const auto arguments = teskar::platform::program_arguments(argc, argv);
  // Exits 1 before any option is looked at when the arguments cannot be obtained.
  if (!arguments) return 1;
  const std::vector<std::string>& args = *arguments;
  if (const auto answered = teskar::tools::answer_standard_option(args, "teskar-check", teskar::check::kHelpText, std::cout)) {
    return *answered;
  }
  return teskar::check::run(args, std::cout, std::cerr);
}
