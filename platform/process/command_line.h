#pragma once
// A program's arguments as UTF-8 text (platform/base/path_text.h makes paths
// of them).
// On Linux they arrive that way; on Windows the wide command line is split
// with CommandLineToArgvW and each argument converted from UTF-16.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/path_text.h"

namespace teskar::platform {

// The arguments after the program's name. `argc` and `argv` are main's;
// the Windows side reads the wide command line instead. Nothing when the
// command line cannot be split or an argument is not valid UTF-16 (the
// programs then exit with 1 and no message). Also makes the standard
// output and error carry UTF-8 text on a console.
std::optional<std::vector<std::string>> program_arguments(int argc, char** argv);

}  // namespace teskar::platform
