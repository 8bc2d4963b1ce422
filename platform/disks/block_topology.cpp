/*
 * Reads sysfs below root_. A device's major:minor link under dev/block is resolved to its real
 * folder, a partition's folder is a child of its disk's folder, and stacked devices list their
 * members as links under slaves. partition_place and disks_under start from a device number, while
 * partitions and device_named start from the kernel names under class/block. Numeric records must
 * parse whole, or partition_place reports EIO.
 */
#include "platform/disks/block_topology.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace teskar::platform {
namespace {

namespace fs = std::filesystem;

constexpr int max_stack_depth = 16;
constexpr std::uint64_t sysfs_unit = 512;  // sysfs counts partition places in 512-byte units

// The first line of a small sysfs record; nothing when it cannot be read.
std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // getline drops the trailing newline, so a record such as "2048\n" yields "2048".
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> number_in(const fs::path& file) {
  const auto line = first_line(file);
  if (!line) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = line->data() + line->size();
  const auto [stop, error] = std::from_chars(line->data(), end, value);
  // The whole line must be digits: from_chars rejects a leading space or sign, and stop != end
  // rejects trailing text, so "12 " gives nothing.
  if (line->empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<DeviceNumber> device_in(const fs::path& folder) {
  const auto line = first_line(folder / "dev");
  return line ? parse_device_number(*line) : std::nullopt;
}

bool is_partition(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "partition", ec);
}

// The node name below /dev: the uevent's DEVNAME, else the folder's name with
// sysfs's '!' standing for '/'.
std::string node_name(const fs::path& folder) {
  std::ifstream in(folder / "uevent");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("DEVNAME=")) return line.substr(8);
  }
  std::string name = folder.filename().string();
  std::replace(name.begin(), name.end(), '!', '/');
  return name;
}

// The canonical folder of a device's record; empty when it does not exist.
fs::path device_folder(const fs::path& link) {
  std::error_code ec;
  // Resolving the link is what makes the parent path of a partition's folder its disk's folder,
  // which partition_place relies on.
  fs::path folder = fs::canonical(link, ec);
  return ec ? fs::path{} : folder;
}

std::vector<fs::path> slave_links(const fs::path& folder) {
  std::vector<fs::path> links;
  std::error_code ec;
  // A device without a slaves folder sets ec and yields no links. Sorting keeps the member order,
  // and so the order of the disks found, stable.
  for (fs::directory_iterator it(folder / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    links.push_back(it->path());
  }
  std::sort(links.begin(), links.end());
  return links;
}

}  // namespace

Status BlockTopology::partition_place(DeviceNumber device, PartitionPlace& place) const {
  const fs::path folder = device_folder(root_ / "dev" / "block" / device.text());
  if (folder.empty()) return {ENOENT};
  if (!is_partition(folder)) return {ENXIO};
  const auto number = number_in(folder / "partition");
  const auto start = number_in(folder / "start");
  const auto size = number_in(folder / "size");
  const auto disk = device_in(folder.parent_path());
  // Partition number 0 is refused, since numbering starts at 1.
  if (!number || !start || !size || !disk || *number == 0 || *number > UINT32_MAX) return {EIO};
  // Rejects values whose conversion to bytes would overflow; start 206848 units becomes 105906176
  // bytes.
  if (*start > UINT64_MAX / sysfs_unit || *size > UINT64_MAX / sysfs_unit) return {EIO};
  place = PartitionPlace{device, *disk, static_cast<std::uint32_t>(*number), *start * sysfs_unit,
                         *size * sysfs_unit, node_name(folder.parent_path())};
  return {};
}

Status BlockTopology::disks_under(DeviceNumber device, std::vector<DeviceNumber>& disks) const {
  const fs::path folder = device_folder(root_ / "dev" / "block" / device.text());
  if (folder.empty()) return {ENOENT};
  return collect_disks(folder, 0, disks);
}

Status BlockTopology::collect_disks(const fs::path& folder, int depth, std::vector<DeviceNumber>& disks) const {
  if (depth > max_stack_depth) return {ELOOP};
  // A partition contributes its disk, found as its parent folder.
  if (is_partition(folder)) return collect_disks(folder.parent_path(), depth + 1, disks);
  const std::vector<fs::path> slaves = slave_links(folder);
  for (const fs::path& link : slaves) {
    const fs::path slave = device_folder(link);
    if (slave.empty()) return {ENOENT};
    if (const Status s = collect_disks(slave, depth + 1, disks); !s.ok()) return s;
  }
  // A device with members contributes only their disks, never itself; md0 over sda1 and sdb1 gives
  // sda, then sdb.
  if (!slaves.empty()) return {};
  const auto disk = device_in(folder);
  if (!disk) return {EIO};
  // Duplicates are dropped and first-seen order is kept, so a disk reached through two members is
  // listed once.
  if (std::find(disks.begin(), disks.end(), *disk) == disks.end()) disks.push_back(*disk);
  return {};
}

std::vector<NamedDevice> BlockTopology::partitions() const {
  std::vector<NamedDevice> found;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "class" / "block", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = device_folder(it->path());
    if (folder.empty() || !is_partition(folder)) continue;
    if (const auto number = device_in(folder)) found.push_back({node_name(folder), *number});
  }
  std::sort(found.begin(), found.end(), [](const NamedDevice& a, const NamedDevice& b) { return a.name < b.name; });
  return found;
}

std::optional<DeviceNumber> BlockTopology::device_named(std::string_view name) const {
  // Names with '/' or dot entries could reach outside class/block, so they are refused before the
  // path is built.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const fs::path folder = device_folder(root_ / "class" / "block" / std::string(name));
  return folder.empty() ? std::nullopt : device_in(folder);
}

}  // namespace teskar::platform
