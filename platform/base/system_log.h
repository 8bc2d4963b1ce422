#pragma once
// The system log: where a program that has no terminal, such as a mount
// helper started by mount(8) at boot, leaves what it has to say.

#include <string_view>

namespace teskar::platform {

enum class LogLevel { Info, Error };

// Writes `message` (one line, without its line feed) to the system log under
// `tag`, with the process id. Best effort: a missing log loses the line.
void write_system_log(std::string_view tag, LogLevel level, std::string_view message);

}  // namespace teskar::platform
