/*
 * Entry point of teskarctl: reads the process arguments as strings, answers --help and --version
 * itself, and hands every other command line to ctl::run with standard output and error.
 */
#include <iostream>

#include "platform/process/command_line.h"
#include "tools/common/standard_options.h"
#include "tools/ctl/ctl_command.h"
#include "tools/ctl/help_text.h"

int main(int argc, char** argv) {
  const auto arguments = teskar::platform::program_arguments(argc, argv);
  // Arguments that cannot be read end the program with status 1 before anything is printed.
  if (!arguments) return 1;
  const std::vector<std::string>& args = *arguments;
  if (const auto answered = teskar::tools::answer_standard_option(args, "teskarctl", teskar::ctl::kHelpText, std::cout)) {
    return *answered;
  }
  return teskar::ctl::run(args, std::cout, std::cerr);
}
