/*
 * Parses the text of /proc/self/mountinfo and /proc/swaps and maps mounts and swap areas to the
 * disks under them through BlockTopology. system_mounts picks, for each system point in a fixed
 * order, the last non-autofs entry at it. disks_of_mount tries the reported device number first
 * and falls back to resolving the source path; disks_of_swap resolves a partition directly and a
 * swap file through the mount that holds its path. Node paths are resolved only through the
 * NodeResolver passed in.
 */
#include "platform/disks/protected_disks.h"

#include <cerrno>
#include <utility>

namespace teskar::platform {
namespace {

// This order sets the order of system_mounts' result, "/" first.
constexpr std::string_view system_points[] = {"/", "/boot", "/boot/efi", "/usr"};

template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    // A final line without a newline is still visited; a trailing newline leaves the text empty,
    // so no empty line follows it.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

// The whitespace-separated fields of `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    // /proc/swaps pads its columns with both tabs and spaces.
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return fields;
    const std::size_t end = line.find_first_of(" \t", at);
    fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return fields;
    at = end;
  }
}

// Whether `path` lies in the tree mounted at `point`.
bool lies_under(std::string_view path, std::string_view point) {
  // "/" holds every absolute path; elsewhere the next character must be '/', so "/homework" does
  // not lie under "/home".
  if (point == "/") return path.starts_with('/');
  return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}

Status disks_of_node(const std::filesystem::path& node, const BlockTopology& topology, const NodeResolver& resolve,
                     std::vector<DeviceNumber>& disks) {
  const auto device = resolve(node);
  if (!device) return {ENODEV};
  return topology.disks_under(*device, disks);
}

}  // namespace

std::vector<MountEntry> system_mounts(std::string_view mountinfo) {
  const std::vector<MountEntry> all = mount_entries_in(mountinfo);
  std::vector<MountEntry> found;
  for (std::string_view point : system_points) {
    const MountEntry* top = nullptr;
    for (const MountEntry& entry : all) {
      // An automount point that was never triggered holds no file system;
      // the one mounted over it when it is used is the one that counts.
      if (entry.point == point && entry.type != "autofs") top = &entry;
    }
    if (top != nullptr) found.push_back(*top);
  }
  return found;
}

std::optional<std::vector<SwapArea>> swap_areas_in(std::string_view swaps) {
  std::vector<SwapArea> areas;
  bool title = true;
  bool sound = true;
  for_each_line(swaps, [&](std::string_view line) {
    // exchange yields the old value, so only the first line is skipped as the title, whatever it
    // holds; blank lines are skipped too.
    if (std::exchange(title, false) || line.empty()) return;
    const std::vector<std::string_view> fields = fields_of(line);
    // One short line makes the whole table unsound, and the result is nothing rather than a
    // partial list.
    if (fields.size() < 2) sound = false;
    else areas.push_back({unescape_octal(fields[0]), fields[1] == "partition"});
  });
  if (!sound) return std::nullopt;
  return areas;
}

Status disks_of_mount(const MountEntry& mount, const BlockTopology& topology, const NodeResolver& resolve,
                      std::vector<DeviceNumber>& disks) {
  // A device number sysfs does not know gives ENOENT, as for btrfs with 0:40; only that falls
  // through to the source, any other status is returned as is.
  if (const auto device = parse_device_number(mount.device)) {
    const Status s = topology.disks_under(*device, disks);
    if (s.error != ENOENT) return s;
  }
  // Sources such as "overlay" or "systemd-1" are no paths and name no device.
  if (!mount.source.starts_with('/')) return {ENODEV};
  return disks_of_node(mount.source, topology, resolve, disks);
}

Status disks_of_swap(const SwapArea& area, std::string_view mountinfo, const BlockTopology& topology,
                     const NodeResolver& resolve, std::vector<DeviceNumber>& disks) {
  if (area.partition) return disks_of_node(area.path, topology, resolve, disks);
  const MountEntry* holder = nullptr;
  const std::vector<MountEntry> mounts = mount_entries_in(mountinfo);
  for (const MountEntry& mount : mounts) {
    // The longest containing point wins, and >= lets a later mount at the same point replace an
    // earlier one; for /home/user/swap both "/" and "/home" contain it and "/home" is chosen.
    if (lies_under(area.path, mount.point) && (holder == nullptr || mount.point.size() >= holder->point.size())) {
      holder = &mount;
    }
  }
  // Only a relative path lies under no mount, since "/" holds every absolute one.
  if (holder == nullptr) return {ENODEV};
  return disks_of_mount(*holder, topology, resolve, disks);
}

}  // namespace teskar::platform
