#pragma once
// What the raw-member checks of every platform share. Each platform proves
// the partition's place, type, disk and neighbours with the questions its
// system answers (raw_volume_checks_linux.cpp, raw_volume_checks_windows.cpp);
// from the disk's partition list on, the judgement is the same everywhere and
// lives here, as do the last checks before the volume is handed over.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/raw/guid.h"
#include "lib/raw/raw_volume.h"
#include "platform/disks/block_device.h"
#include "platform/disks/gpt.h"
#include "platform/files/file.h"

namespace teskar::raw_checks {

extern const Guid basic_data_type;
extern const Guid efi_system_type;

// Error(Unsupported, message): the partition must not or cannot be a member.
[[noreturn]] void refuse(const char* message);
void require(bool holds, const char* message);
// Error(IoFailure, message and the system error) when `status` failed.
void require_system(platform::Status status, const char* message);

struct ExpectedGuids {
  Guid disk;
  std::optional<Guid> partition;
};
ExpectedGuids parse_expected(const RawMemberSpecification& member);

// What the disk's partition table says.
struct DiskFacts {
  Guid disk_guid;
  bool has_efi_system_partition = false;
  std::vector<platform::GptEntry> basic_data;
};
DiskFacts facts_of(const Guid& disk_guid, const std::vector<platform::GptEntry>& entries);

// The disk carries no EFI system partition, is the expected disk, and holds
// `partition` exactly once among its basic-data partitions (and, for a member
// without an expected partition GUID, as the only one).
void check_disk(const DiskFacts& facts, const platform::GptEntry& partition, const ExpectedGuids& expected);

// The last checks on the open, locked and proven partition, and its buffer.
RawVolume::State finish(platform::BlockDevice device, const std::string& volume_path, const DiskFacts& facts,
                        const platform::GptEntry& partition, platform::DeviceNumber disk);

}  // namespace teskar::raw_checks
