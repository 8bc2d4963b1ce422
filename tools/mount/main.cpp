/*
 * Passes the arguments after the program name to run and returns its exit code.
 */
#include <iostream>

#include "tools/mount/mount_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return teskar::mount::run(args, std::cout, std::cerr);
}
