#include <iostream>

#include "tools/ctl/ctl_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return teskar::ctl::run(args, std::cout, std::cerr);
}
