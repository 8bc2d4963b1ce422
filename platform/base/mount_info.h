#pragma once
// Reading the system's table of mounted file systems in the text form of
// /proc/<pid>/mountinfo: one mount per line, the mount point in the fifth
// field, with space, tab, line feed and backslash written as octal escapes
// (\040, \011, \012, \134).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teskar::platform {

// One line of the table: where a file system is mounted, its device
// ("major:minor", the third field), its type and its source (the fields
// after the separator), the path fields unescaped.
struct MountEntry {
  std::string point;
  std::string device;
  std::string source;
  std::string type;
};

// Every line that has its mount point, device, separator, type and source,
// in the order given.
std::vector<MountEntry> mount_entries_in(std::string_view mountinfo);

// Undoes the kernel's escaping of a path field in its text tables
// (mountinfo, swaps): "\ooo" with three octal digits is one byte.
std::string unescape_octal(std::string_view field);

// The mount points of every well-formed line of `mountinfo`, unescaped, in
// the order given. Lines with fewer than five fields are skipped.
std::vector<std::string> mount_points_in(std::string_view mountinfo);

// The device ("major:minor", the third field) of the last well-formed line
// whose mount point is `point`: the mount on top. Nothing when none is.
std::optional<std::string> device_of_mount_point(std::string_view mountinfo, std::string_view point);

// The file-system type (the first field after " - ", such as "fuse.teskar")
// of the last well-formed line whose mount point is `point`: the mount on
// top. Nothing when none is.
std::optional<std::string> type_of_mount_point(std::string_view mountinfo, std::string_view point);


}  // namespace teskar::platform
