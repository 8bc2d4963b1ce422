#pragma once
// Where a page file lies, as Windows' registry entries for page files name
// it: "\??\C:\pagefile.sys" (the files in use), "C:\pagefile.sys 0 0" or
// "?:\pagefile.sys" (the configuration, '?' for a drive the system picks).

#include <optional>
#include <string_view>

namespace teskar {

// The drive letter (upper case) of the first place in `entry` where a
// character is followed by ":\": a letter A to Z in either case names the
// drive; a '?' is the system's choice, nothing when `skip_system_choice`
// (the files in use are known), and otherwise the scan goes on past it, as it
// does past anything else. Throws Error(IoFailure, "cannot resolve Windows
// page-file location") when no drive is found.
std::optional<char> page_file_drive(std::string_view entry, bool skip_system_choice);

}  // namespace teskar
