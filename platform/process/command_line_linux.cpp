/*
 * Copies main's arguments after the program name, as they already arrive as text on Linux.
 */
#include "platform/process/command_line.h"

namespace teskar::platform {

std::optional<std::vector<std::string>> program_arguments(int argc, char** argv) {
  if (argc < 1) return std::vector<std::string>{};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace teskar::platform
