/*
 * Passes the arguments after the program name to format_tool::run and exits with its code.
 */
#include <iostream>

#include "tools/format/format_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return teskar::format_tool::run(args, std::cout, std::cerr);
}
