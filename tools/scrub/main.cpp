/*
 * Passes teskar-scrub's arguments, without the program name, to run and returns its exit code.
 */
#include <iostream>

#include "tools/scrub/scrub_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return teskar::scrub_tool::run(args, std::cout, std::cerr);
}
