/*
 * Finds the partition a by-partuuid path names, and accepts a candidate only when its parent
 * disk's GPT has an entry with that partition's number and the GUID. TableCache reads each disk's
 * table at most once per locate_partition call, so a scan over many partitions of one disk costs
 * one table read. A link that exists is followed and checked; when none exists every partition the
 * topology lists is tried, and exactly one must match.
 */
#include "platform/disks/partition_locator.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "platform/disks/block_device.h"
#include "platform/disks/disk_gpt.h"

namespace teskar::platform {
namespace {

namespace fs = std::filesystem;

// Disk tables read once per search.
class TableCache {
 public:
  TableCache(const BlockTopology& topology, const fs::path& dev) : topology_(topology), dev_(dev) {}

  // Whether partition `number` is the entry of its disk's table that
  // carries `guid`.
  bool carries(DeviceNumber number, const GuidBytes& guid) {
    PartitionPlace place;
    if (!topology_.partition_place(number, place).ok()) return false;
    // try_emplace inserts an empty optional only on the first sight of a disk; a disk whose read
    // gave no layout stays cached as nothing and is not read again.
    auto [it, fresh] = tables_.try_emplace(place.disk);
    if (fresh) it->second = read_disk_gpt(dev_ / place.disk_name, place.disk).table.layout;
    if (!it->second) return false;
    const auto& entries = it->second->entries;
    // Number and GUID must both match, so a GUID on another partition of the same disk does not
    // count.
    return std::any_of(entries.begin(), entries.end(),
                       [&](const GptEntry& e) { return e.number == place.number && e.unique == guid; });
  }

 private:
  const BlockTopology& topology_;
  fs::path dev_;
  std::map<DeviceNumber, std::optional<GptLayout>> tables_;
};

Status follow_link(const fs::path& link, const GuidBytes& guid, TableCache& tables, LocatedPartition& found) {
  std::error_code ec;
  // canonical follows the whole link chain; a dangling link fails here with its error.
  const fs::path node = fs::canonical(link, ec);
  if (ec) return {ec.value()};
  const auto number = block_device_of_node(node);
  if (!number) return {ENOTBLK};
  if (!tables.carries(*number, guid)) return {ENOENT};
  found = {node, *number};
  return {};
}

}  // namespace

Status locate_partition(const fs::path& link, const GuidBytes& guid, const BlockTopology& topology, const fs::path& dev,
                        LocatedPartition& found) {
  TableCache tables(topology, dev);
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link counts as present and fails in
  // follow_link rather than starting a scan.
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) return follow_link(link, guid, tables, found);
  std::vector<LocatedPartition> matches;
  for (const NamedDevice& partition : topology.partitions()) {
    if (tables.carries(partition.number, guid)) matches.push_back({dev / partition.name, partition.number});
  }
  if (matches.empty()) return {ENOENT};
  // Two partitions carrying the GUID, such as on cloned disks, give EEXIST instead of a guess.
  if (matches.size() > 1) return {EEXIST};
  found = matches.front();
  return {};
}

}  // namespace teskar::platform
