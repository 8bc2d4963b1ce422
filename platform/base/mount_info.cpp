/*
 * Parses mountinfo text line by line. for_each_line hands out each line without its line feed, and
 * field_of picks space-separated fields, so that mount points, devices and types can be looked up.
 * Path fields go through unescape_octal before they are compared or returned. Malformed lines are
 * skipped silently rather than failing. device_of_mount_point and type_of_mount_point scan the
 * whole table and keep the last match, so a mount stacked later on the same point wins.
 */
#include "platform/base/mount_info.h"


#include <optional>

namespace teskar::platform {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded. For example, "\040" gives 4*8 =
    // 32, a space, and "\134" gives 64+24+4 = 92, a backslash. A shorter run such as "\04e" is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

namespace {

std::string unescape(std::string_view field) { return unescape_octal(field); }

// The `n`th space-separated field of `line` (from 0), if there is one.
std::optional<std::string_view> field_of(std::string_view line, int n) {
  std::size_t start = 0;
  for (int k = 0;; ++k) {
    const std::size_t end = line.find(' ', start);
    // The field runs to the next space or to the end of the line. Two spaces in a row yield an
    // empty field, and an empty line has no field 4.
    if (k == n) return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Calls `visit` with each line of `mountinfo`, without its line feed.
template <typename Visit>
void for_each_line(std::string_view mountinfo, Visit&& visit) {
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    visit(mountinfo.substr(0, end));
    // A last line without a line feed is still visited. A final line feed leaves nothing, so no
    // empty line is visited after it.
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
  }
}

}  // namespace

std::vector<MountEntry> mount_entries_in(std::string_view mountinfo) {
  std::vector<MountEntry> entries;
  for_each_line(mountinfo, [&](std::string_view line) {
    const std::size_t separator = line.find(" - ");
    const auto point = field_of(line, 4);
    // Field 4 exists, so fields 2 and 0 before it exist too. Field 1 after the separator likewise
    // implies field 0. That is why the unchecked dereferences below hold.
    if (separator == std::string_view::npos || !point) return;
    const std::string_view after = line.substr(separator + 3);
    const auto source = field_of(after, 1);
    if (!source) return;
    entries.push_back(
        {unescape(*point), std::string(*field_of(line, 2)), unescape(*source), std::string(*field_of(after, 0))});
  });
  return entries;
}

std::vector<std::string> mount_points_in(std::string_view mountinfo) {
  std::vector<std::string> points;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (const auto point = field_of(line, 4)) points.push_back(unescape(*point));
  });
  return points;
}

std::optional<std::string> device_of_mount_point(std::string_view mountinfo, std::string_view point) {
  std::optional<std::string> device;
  for_each_line(mountinfo, [&](std::string_view line) {
    const auto field = field_of(line, 4);
    // Later matches overwrite earlier ones, so the last line naming `point` decides the result.
    if (field && unescape(*field) == point) device = std::string(*field_of(line, 2));
  });
  return device;
}

std::optional<std::string> type_of_mount_point(std::string_view mountinfo, std::string_view point) {
  std::optional<std::string> type;
  for_each_line(mountinfo, [&](std::string_view line) {
    const auto field = field_of(line, 4);
    const std::size_t separator = line.find(" - ");
    if (!field || unescape(*field) != point || separator == std::string_view::npos) return;
    const std::string_view rest = line.substr(separator + 3);
    // The type is the text from the separator up to the next space, or to the end of the line.
    type = std::string(rest.substr(0, rest.find(' ')));
  });
  return type;
}


}  // namespace teskar::platform
