#include <iostream>

#include "tools/check/check_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return teskar::check::run(args, std::cout, std::cerr);
}
