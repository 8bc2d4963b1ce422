// The raw-member checks on Linux: the partition is found by its GPT GUID in
// sysfs, and the system's disks are those under its mount table and swap.
#include "lib/raw/raw_volume.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/raw/guid.h"
#include "lib/raw/raw_volume_checks.h"
#include "platform/disks/block_topology.h"
#include "platform/disks/disk_gpt.h"
#include "platform/disks/partition_locator.h"
#include "platform/disks/protected_disks.h"
#include "platform/files/text_record.h"

namespace teskar {
namespace {

namespace pf = platform;
using namespace raw_checks;

// The match is case-sensitive, so a path spelled with by-PARTUUID is refused.
constexpr std::string_view partuuid_prefix = "/dev/disk/by-partuuid/";
// A GUID's text without braces: 32 hex digits and 4 hyphens.
constexpr std::size_t guid_text_length = 36;

struct VolumePath {
  std::string path;
  Guid guid;
};

// The path must name the partition by its GPT GUID and nothing else: never
// a node name, which the kernel may give another device after a rescan.
VolumePath check_volume_path(std::string path) {
  // Only one trailing slash is tolerated. After it is dropped, the exact length check refuses
  // anything else, such as braces around the GUID or a node name.
  if (path.ends_with('/')) path.pop_back();
  if (path.size() != partuuid_prefix.size() + guid_text_length || !path.starts_with(partuuid_prefix)) {
    refuse("raw member must be an exact /dev/disk/by-partuuid/ path, not a drive letter or disk path");
  }
  const Guid guid = parse_guid(std::string_view(path).substr(partuuid_prefix.size()));
  return {std::move(path), guid};
}

struct OpenedPartition {
  pf::BlockDevice device;
  pf::PartitionPlace place;  // the kernel's view: one extent on one disk
  std::filesystem::path node;
};

OpenedPartition open_partition(const VolumePath& volume, const pf::BlockTopology& topology,
                               const RawSystemRecords& records) {
  constexpr const char* failure = "cannot open raw member volume (run as root and check the volume path)";
  pf::LocatedPartition found;
  // Every failure to locate or open the partition gives the same message with the system error
  // appended. A GUID that no partition carries, as on a disk with an MBR, fails here with ENOENT.
  require_system(pf::locate_partition(volume.path, guid_bytes(volume.guid), topology, records.dev, found), failure);
  OpenedPartition opened;
  require_system(topology.partition_place(found.number, opened.place), failure);
  // Opened unbuffered here; it is locked by the caller before anything else about it is trusted.
  require_system(pf::BlockDevice::open_unbuffered(found.node, found.number, opened.device), failure);
  opened.node = found.node;
  return opened;
}

// The partition's own entry in its disk's table: its type, GUID and place.
pf::GptEntry partition_entry(const pf::PartitionPlace& place, const RawSystemRecords& records) {
  // The disk's table is read afresh from its node, apart from the kernel's view held in place, so
  // the caller can compare the two.
  const pf::DiskGpt gpt = pf::read_disk_gpt(records.dev / place.disk_name, place.disk);
  // An open failure is reported in preference to a table error, since the table cannot have been
  // read without the disk.
  require_system({gpt.open_error != 0 ? gpt.open_error : gpt.table.error}, "cannot inspect raw member partition");
  const pf::GptEntry* entry = nullptr;
  if (gpt.table.layout) {
    for (const pf::GptEntry& e : gpt.table.layout->entries) {
      // The entry is matched by its partition number. If the number occurs twice, the later entry
      // is kept.
      if (e.number == place.number) entry = &e;
    }
  }
  require(entry != nullptr && guid_from_bytes(entry->type) == basic_data_type,
          "raw member must be a GPT basic-data partition");
  // An aligned start keeps every 4096-byte member sector aligned on the disk itself.
  require(entry->offset % raw_sector == 0, "raw member partition start must be 4096-byte aligned");
  require(entry->length > 0, "raw member partition length must be positive");
  return *entry;
}

bool contains(const std::vector<pf::DeviceNumber>& disks, pf::DeviceNumber disk) {
  return std::find(disks.begin(), disks.end(), disk) != disks.end();
}

// Refuses the disks the running system stands on. Returns the mount table
// for the swap check.
std::string check_not_system_disk(pf::DeviceNumber disk, const pf::BlockTopology& topology,
                                  const RawSystemRecords& records) {
  std::string mountinfo;
  require_system(pf::read_text_record(records.mountinfo, mountinfo), "cannot locate system root");
  const std::vector<pf::MountEntry> mounts = pf::system_mounts(mountinfo);
  // The first entry must be the root mount. An empty or root-less table fails with ENOENT instead
  // of passing with no protected disks.
  if (mounts.empty() || mounts.front().point != "/") throw_system_failure("cannot locate system volume", ENOENT);
  std::vector<pf::DeviceNumber> disks;
  // system_mounts decides which mounts protect their disk: in the tests, /usr does and /home does
  // not. A mount that cannot be traced to a block device fails the whole check.
  for (const pf::MountEntry& mount : mounts) {
    require_system(pf::disks_of_mount(mount, topology, pf::block_device_of_node, disks),
                   "cannot resolve protected system volume");
  }
  require(!contains(disks, disk), "raw member is on the system boot disk");
  return mountinfo;
}

void check_not_swap_disk(pf::DeviceNumber disk, const std::string& mountinfo, const pf::BlockTopology& topology,
                         const RawSystemRecords& records) {
  std::string swaps;
  const pf::Status read = pf::read_text_record(records.swaps, swaps);
  // A kernel without swap support has no table: no swap anywhere.
  if (!read.ok() && read.error != ENOENT) throw Error(ErrorCode::IoFailure, "cannot inspect swap configuration");
  // A missing swap table is parsed as empty text, which gives no swap areas and so no protected
  // disks.
  const auto areas = pf::swap_areas_in(read.ok() ? swaps : std::string());
  if (!areas) throw Error(ErrorCode::IoFailure, "cannot resolve swap location");
  std::vector<pf::DeviceNumber> disks;
  for (const pf::SwapArea& area : *areas) {
    if (!pf::disks_of_swap(area, mountinfo, topology, pf::block_device_of_node, disks).ok()) {
      throw Error(ErrorCode::IoFailure, "cannot resolve swap location");
    }
  }
  require(!contains(disks, disk), "raw member is on a swap disk");
}

DiskFacts inspect_disk(const pf::PartitionPlace& place, const RawSystemRecords& records) {
  const pf::DiskGpt gpt = pf::read_disk_gpt(records.dev / place.disk_name, place.disk);
  require_system({gpt.open_error}, "cannot open underlying disk for GPT inspection");
  require_system({gpt.table.error}, "cannot inspect underlying GPT");
  require(gpt.table.layout.has_value(), "raw member requires a GPT disk");
  return facts_of(guid_from_bytes(gpt.table.layout->disk_guid), gpt.table.layout->entries);
}

}  // namespace

// Every check, in order; what was opened closes when one throws.
RawVolume::State RawVolume::check(const RawMemberSpecification& member, const RawSystemRecords& records) {
  const VolumePath volume = check_volume_path(member.volume_path);
  const ExpectedGuids expected = parse_expected(member);
  const pf::BlockTopology topology(records.sysfs);
  OpenedPartition opened = open_partition(volume, topology, records);
  // Locking comes before any further inspection. A mounted partition, or one held by another
  // member, fails here with EBUSY, and nothing else can take the partition while the remaining
  // checks run.
  require_system(opened.device.lock_exclusive(opened.node), "cannot exclusively lock raw member volume");
  const pf::GptEntry partition = partition_entry(opened.place, records);
  // The kernel's extent must equal the table on disk. If the table was rewritten after the kernel
  // last read it, the two differ and the member is refused.
  require(opened.place.offset == partition.offset && opened.place.length == partition.length,
          "raw volume extent differs from its GPT partition");
  // The mount table read for the system check is reused to trace swap areas to their disks.
  const std::string mountinfo = check_not_system_disk(opened.place.disk, topology, records);
  check_not_swap_disk(opened.place.disk, mountinfo, topology, records);
  // The table is read a second time for the disk's GUID and its whole partition list, which
  // check_disk judges.
  const DiskFacts facts = inspect_disk(opened.place, records);
  check_disk(facts, partition, expected);
  return finish(std::move(opened.device), volume.path, facts, partition, opened.place.disk);
}

}  // namespace teskar
