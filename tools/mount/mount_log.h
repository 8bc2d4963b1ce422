#pragma once
// One line of the mount's log (its standard error) from any of its threads,
// written whole, so that it never interleaves with another thread's line.

#include <iostream>
#include <string>

namespace teskar::mount {

inline void log_line(const std::string& text) { std::cerr << ("teskar-mount: " + text + "\n") << std::flush; }

}  // namespace teskar::mount
