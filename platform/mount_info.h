#pragma once
// Reading the system's table of mounted file systems in the text form of
// /proc/<pid>/mountinfo: one mount per line, the mount point in the fifth
// field, with space, tab, line feed and backslash written as octal escapes
// (\040, \011, \012, \134).

#include <string>
#include <string_view>
#include <vector>

namespace teskar::platform {

// The mount points of every well-formed line of `mountinfo`, unescaped, in
// the order given. Lines with fewer than five fields are skipped.
std::vector<std::string> mount_points_in(std::string_view mountinfo);

}  // namespace teskar::platform
