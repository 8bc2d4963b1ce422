/*
 * Decides, the same way on every platform, whether an opened and locked partition may become a raw
 * member. Small helpers turn a false condition into Error(Unsupported) and a failed system status
 * into Error(IoFailure). Each platform's check routine gathers the partition's GPT entry and the
 * disk's entries, passes them through facts_of and check_disk, and then calls finish. finish moves
 * the open device into the returned State only after the last length, sector-size and buffer
 * checks pass.
 */
#include "lib/raw/raw_volume_checks.h"

#include <algorithm>

#include "lib/core/error.h"

namespace teskar::raw_checks {
namespace {

// The device's own reported length must equal the GPT entry's length. Example: a 40 MiB partition
// leaves 40 − 16 = 24 MiB. One of exactly 16 MiB fails the strict greater-than, since it would
// leave nothing. One of 16 MiB plus 4096 bytes leaves a single sector.
std::uint64_t checked_member_length(const platform::BlockDevice& device, const platform::GptEntry& partition) {
  std::uint64_t length = 0;
  require_system(device.length(length), "cannot inspect raw member length");
  require(length % raw_sector == 0 && length > raw_tail_guard && length == partition.length,
          "raw member length must match its GPT partition and leave a 16 MiB tail guard");
  return length - raw_tail_guard;
}

// A sector size is usable only if it divides 4096, so each 4096-byte transfer covers whole device
// sectors. For example, 512 and 4096 pass, while 0, 3000 and 8192 fail.
bool sector_size_fits(std::uint32_t size) { return size >= 1 && size <= raw_sector && raw_sector % size == 0; }

}  // namespace

const Guid basic_data_type = parse_guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid efi_system_type = parse_guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

void refuse(const char* message) { throw Error(ErrorCode::Unsupported, message); }

void require(bool holds, const char* message) {
  if (!holds) refuse(message);
}

// The system error code in the status is handed on, so the message thrown carries it as well.
void require_system(platform::Status status, const char* message) {
  if (!status.ok()) throw_system_failure(message, status.error);
}

// The disk GUID is always parsed, so malformed text throws here. An empty expected partition GUID
// leaves partition unset, and check_disk then applies the stricter sole-partition rule.
ExpectedGuids parse_expected(const RawMemberSpecification& member) {
  ExpectedGuids expected{parse_guid(member.expected_disk_guid), std::nullopt};
  if (!member.expected_partition_guid.empty()) expected.partition = parse_guid(member.expected_partition_guid);
  return expected;
}

// Entries of other types are dropped. Several EFI system entries set the flag once, and basic-data
// entries keep their table order.
DiskFacts facts_of(const Guid& disk_guid, const std::vector<platform::GptEntry>& entries) {
  DiskFacts facts{disk_guid, false, {}};
  for (const platform::GptEntry& e : entries) {
    const Guid type = guid_from_bytes(e.type);
    if (type == efi_system_type) facts.has_efi_system_partition = true;
    if (type == basic_data_type) facts.basic_data.push_back(e);
  }
  return facts;
}

void check_disk(const DiskFacts& facts, const platform::GptEntry& partition, const ExpectedGuids& expected) {
  require(!facts.has_efi_system_partition, "raw member disk contains an EFI system partition");
  require(facts.disk_guid == expected.disk, "underlying GPT disk GUID differs from the expected disk");
  // An entry counts only when GUID, offset and length all agree. A table listing the same
  // partition twice gives a count of 2 and is refused, rather than one copy being picked.
  const auto same = std::count_if(facts.basic_data.begin(), facts.basic_data.end(), [&](const platform::GptEntry& e) {
    return e.unique == partition.unique && e.offset == partition.offset && e.length == partition.length;
  });
  require(same == 1, "raw member does not match a unique GPT basic-data partition");
  // With an expected GUID the partition is named by it. Without one, it is identified only by
  // being the disk's sole basic-data partition.
  if (expected.partition) {
    require(guid_from_bytes(partition.unique) == *expected.partition,
            "raw member GPT partition GUID differs from the expected partition");
  } else {
    require(facts.basic_data.size() == 1, "v2 raw member must be the disk's sole basic-data partition");
  }
}

// The device is taken by value and moved into the State only at the end, so a throw from any check
// here destroys it and closes the partition.
RawVolume::State finish(platform::BlockDevice device, const std::string& volume_path, const DiskFacts& facts,
                        const platform::GptEntry& partition, platform::DeviceNumber disk) {
  RawVolume::State checked;
  checked.member_length = checked_member_length(device, partition);
  require_system(device.sector_sizes(checked.logical_sector_size, checked.physical_sector_size),
                 "cannot inspect raw member sector alignment");
  require(sector_size_fits(checked.logical_sector_size) && sector_size_fits(checked.physical_sector_size),
          "raw member sector size is unsupported by Teskar v2");
  // The 1 MiB buffer is allocated last, after every check on the partition has passed.
  require_system(platform::AlignedBuffer::allocate(raw_buffer_size, checked.buffer),
                 "cannot allocate aligned raw I/O buffer");
  checked.device = std::move(device);
  checked.volume_path = volume_path;
  checked.disk_guid = format_guid(facts.disk_guid);
  checked.partition_guid = format_guid(guid_from_bytes(partition.unique));
  checked.disk = disk;
  checked.partition_offset = partition.offset;
  checked.partition_length = partition.length;
  return checked;
}

}  // namespace teskar::raw_checks
