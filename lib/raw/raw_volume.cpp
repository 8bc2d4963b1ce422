#include "lib/raw/raw_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/raw/guid.h"
#include "platform/block_topology.h"
#include "platform/disk_gpt.h"
#include "platform/partition_locator.h"
#include "platform/protected_disks.h"
#include "platform/text_record.h"

namespace teskar {
namespace {

namespace pf = platform;

constexpr std::string_view partuuid_prefix = "/dev/disk/by-partuuid/";
constexpr std::size_t guid_text_length = 36;
const Guid basic_data_type = parse_guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid efi_system_type = parse_guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

[[noreturn]] void refuse(const char* message) { throw Error(ErrorCode::Unsupported, message); }

void require(bool holds, const char* message) {
  if (!holds) refuse(message);
}

void require_system(pf::Status status, const char* message) {
  if (!status.ok()) throw_system_failure(message, status.error);
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

struct VolumePath {
  std::string path;
  Guid guid;
};

// The path must name the partition by its GPT GUID and nothing else: never
// a node name, which the kernel may give another device after a rescan.
VolumePath check_volume_path(std::string path) {
  if (path.ends_with('/')) path.pop_back();
  if (path.size() != partuuid_prefix.size() + guid_text_length || !path.starts_with(partuuid_prefix)) {
    refuse("raw member must be an exact /dev/disk/by-partuuid/ path, not a drive letter or disk path");
  }
  const Guid guid = parse_guid(std::string_view(path).substr(partuuid_prefix.size()));
  return {std::move(path), guid};
}

struct ExpectedGuids {
  Guid disk;
  std::optional<Guid> partition;
};

ExpectedGuids parse_expected(const RawMemberSpecification& member) {
  ExpectedGuids expected{parse_guid(member.expected_disk_guid), std::nullopt};
  if (!member.expected_partition_guid.empty()) expected.partition = parse_guid(member.expected_partition_guid);
  return expected;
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
  require_system(pf::locate_partition(volume.path, guid_bytes(volume.guid), topology, records.dev, found), failure);
  OpenedPartition opened;
  require_system(topology.partition_place(found.number, opened.place), failure);
  require_system(pf::BlockDevice::open_unbuffered(found.node, found.number, opened.device), failure);
  opened.node = found.node;
  return opened;
}

// The partition's own entry in its disk's table: its type, GUID and place.
pf::GptEntry partition_entry(const pf::PartitionPlace& place, const RawSystemRecords& records) {
  const pf::DiskGpt gpt = pf::read_disk_gpt(records.dev / place.disk_name, place.disk);
  require_system({gpt.open_error != 0 ? gpt.open_error : gpt.table.error}, "cannot inspect raw member partition");
  const pf::GptEntry* entry = nullptr;
  if (gpt.table.layout) {
    for (const pf::GptEntry& e : gpt.table.layout->entries) {
      if (e.number == place.number) entry = &e;
    }
  }
  require(entry != nullptr && guid_from_bytes(entry->type) == basic_data_type,
          "raw member must be a GPT basic-data partition");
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
  if (mounts.empty() || mounts.front().point != "/") throw_system_failure("cannot locate system volume", ENOENT);
  std::vector<pf::DeviceNumber> disks;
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

struct DiskFacts {
  Guid disk_guid;
  bool has_efi_system_partition = false;
  std::vector<pf::GptEntry> basic_data;
};

DiskFacts inspect_disk(const pf::PartitionPlace& place, const RawSystemRecords& records) {
  const pf::DiskGpt gpt = pf::read_disk_gpt(records.dev / place.disk_name, place.disk);
  require_system({gpt.open_error}, "cannot open underlying disk for GPT inspection");
  require_system({gpt.table.error}, "cannot inspect underlying GPT");
  require(gpt.table.layout.has_value(), "raw member requires a GPT disk");
  DiskFacts facts{guid_from_bytes(gpt.table.layout->disk_guid), false, {}};
  for (const pf::GptEntry& e : gpt.table.layout->entries) {
    const Guid type = guid_from_bytes(e.type);
    if (type == efi_system_type) facts.has_efi_system_partition = true;
    if (type == basic_data_type) facts.basic_data.push_back(e);
  }
  return facts;
}

void check_disk(const DiskFacts& facts, const pf::GptEntry& partition, const ExpectedGuids& expected) {
  require(!facts.has_efi_system_partition, "raw member disk contains an EFI system partition");
  require(facts.disk_guid == expected.disk, "underlying GPT disk GUID differs from the expected disk");
  const auto same = std::count_if(facts.basic_data.begin(), facts.basic_data.end(), [&](const pf::GptEntry& e) {
    return e.unique == partition.unique && e.offset == partition.offset && e.length == partition.length;
  });
  require(same == 1, "raw member does not match a unique GPT basic-data partition");
  if (expected.partition) {
    require(guid_from_bytes(partition.unique) == *expected.partition,
            "raw member GPT partition GUID differs from the expected partition");
  } else {
    require(facts.basic_data.size() == 1, "v2 raw member must be the disk's sole basic-data partition");
  }
}

std::uint64_t checked_member_length(const pf::BlockDevice& device, const pf::GptEntry& partition) {
  std::uint64_t length = 0;
  require_system(device.length(length), "cannot inspect raw member length");
  require(length % raw_sector == 0 && length > raw_tail_guard && length == partition.length,
          "raw member length must match its GPT partition and leave a 16 MiB tail guard");
  return length - raw_tail_guard;
}

bool sector_size_fits(std::uint32_t size) { return size >= 1 && size <= raw_sector && raw_sector % size == 0; }

}  // namespace

struct RawVolume::Checked {
  pf::BlockDevice device;
  pf::AlignedBuffer buffer;
  std::string volume_path;
  std::string disk_guid;
  std::string partition_guid;
  pf::DeviceNumber disk;
  std::uint64_t member_length = 0;
  std::uint64_t partition_offset = 0;
  std::uint64_t partition_length = 0;
  std::uint32_t logical = 0;
  std::uint32_t physical = 0;
};

RawVolume::RawVolume(const RawMemberSpecification& member, const RawSystemRecords& records) : RawVolume(check(member, records)) {}

RawVolume::RawVolume(Checked checked)
    : device_(std::move(checked.device)),
      buffer_(std::move(checked.buffer)),
      volume_path_(std::move(checked.volume_path)),
      disk_guid_(std::move(checked.disk_guid)),
      partition_guid_(std::move(checked.partition_guid)),
      disk_number_(checked.disk),
      member_length_(checked.member_length),
      partition_offset_(checked.partition_offset),
      partition_length_(checked.partition_length),
      logical_sector_size_(checked.logical),
      physical_sector_size_(checked.physical) {}

// Every check, in order; what was opened closes when one throws.
RawVolume::Checked RawVolume::check(const RawMemberSpecification& member, const RawSystemRecords& records) {
  const VolumePath volume = check_volume_path(member.volume_path);
  const ExpectedGuids expected = parse_expected(member);
  const pf::BlockTopology topology(records.sysfs);
  OpenedPartition opened = open_partition(volume, topology, records);
  require_system(opened.device.lock_exclusive(opened.node), "cannot exclusively lock raw member volume");
  const pf::GptEntry partition = partition_entry(opened.place, records);
  require(opened.place.offset == partition.offset && opened.place.length == partition.length,
          "raw volume extent differs from its GPT partition");
  const std::string mountinfo = check_not_system_disk(opened.place.disk, topology, records);
  check_not_swap_disk(opened.place.disk, mountinfo, topology, records);
  const DiskFacts facts = inspect_disk(opened.place, records);
  check_disk(facts, partition, expected);
  Checked checked;
  checked.member_length = checked_member_length(opened.device, partition);
  require_system(opened.device.sector_sizes(checked.logical, checked.physical),
                 "cannot inspect raw member sector alignment");
  require(sector_size_fits(checked.logical) && sector_size_fits(checked.physical),
          "raw member sector size is unsupported by Teskar v2");
  require_system(pf::AlignedBuffer::allocate(raw_buffer_size, checked.buffer), "cannot allocate aligned raw I/O buffer");
  checked.device = std::move(opened.device);
  checked.volume_path = volume.path;
  checked.disk_guid = format_guid(facts.disk_guid);
  checked.partition_guid = format_guid(guid_from_bytes(partition.unique));
  checked.disk = opened.place.disk;
  checked.partition_offset = partition.offset;
  checked.partition_length = partition.length;
  return checked;
}

std::uint64_t RawVolume::read(std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (offset > member_length_ || length > member_length_ - offset) refuse("raw read exceeds member length");
  std::lock_guard guard(lock_);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const std::uint64_t k = at % raw_sector;
    const std::uint64_t n = std::min(raw_buffer_size - k, length - done);
    const std::uint64_t whole = round_up(k + n, raw_sector);
    const pf::Transfer t = device_.read_at(at - k, buffer_.bytes().first(whole));
    if (t.error != 0) throw_system_failure("raw member read failed", t.error);
    if (t.done != whole) throw Error(ErrorCode::IoFailure, "short raw member read");
    std::memcpy(out + done, buffer_.bytes().data() + k, n);
    done += n;
  }
  return length;
}

std::uint64_t RawVolume::write(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  if (offset > member_length_ || length > member_length_ - offset) refuse("raw write exceeds member length");
  if (offset % raw_sector != 0 || length % raw_sector != 0) {
    refuse("raw writes require 4096-byte aligned offsets and lengths");
  }
  std::lock_guard guard(lock_);
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = std::min(raw_buffer_size, length - done);
    std::memcpy(buffer_.bytes().data(), in + done, n);
    const pf::Transfer t = device_.write_at(offset + done, buffer_.bytes().first(n));
    if (t.error != 0) throw_system_failure("raw member write failed", t.error);
    if (t.done != n) throw Error(ErrorCode::IoFailure, "short raw member write");
    done += n;
  }
  return length;
}

void RawVolume::flush() {
  std::lock_guard guard(lock_);
  require_system(device_.flush(), "raw member durable flush failed");
}

}  // namespace teskar
