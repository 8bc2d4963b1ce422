/*
 * Entry of mount.teskar: the standard option check runs first, and only if it answers nothing does
 * the mount helper's run see the arguments.
 */
#include <iostream>

#include "tools/common/standard_options.h"
#include "tools/mount_helper/help_text.h"
#include "tools/mount_helper/mount_helper_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // When help or version is answered here, its code ends the program and no mount is attempted.
  if (const auto answered =
          teskar::tools::answer_standard_option(args, "mount.teskar", teskar::mount_helper::kHelpText, std::cout)) {
    return *answered;
  }
  return teskar::mount_helper::run(args, std::cout, std::cerr);
}
