// The raw-member checks on Windows: the volume is named by its volume GUID
// path and every fact about it comes from the storage and registry calls,
// asked in the order below; the first failure throws and closes what was
// opened.
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/raw/guid.h"
#include "lib/raw/page_file_entry.h"
#include "lib/raw/raw_volume.h"
#include "lib/raw/raw_volume_checks.h"
#include "platform/disks/volume_inspection.h"

namespace teskar {
namespace {

namespace pf = platform;
using namespace raw_checks;

// A volume GUID path opens with this prefix and closes with a brace, which is the +1 in the length
// check below.
constexpr std::string_view volume_prefix = "\\\\?\\Volume{";
constexpr std::size_t guid_text_length = 36;
constexpr const char* memory_management_key = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

// The path must be exactly a volume GUID path: never a drive letter or a
// disk, which name whatever is mounted or attached there today.
std::string check_volume_path(std::string path) {
  // A single trailing backslash is dropped first, so the exact length check refuses any other
  // suffix.
  if (path.ends_with('\\')) path.pop_back();
  if (path.size() != volume_prefix.size() + guid_text_length + 1 || !path.starts_with(volume_prefix) ||
      !path.ends_with('}')) {
    refuse("raw member must be an exact volume GUID path, not a drive letter or disk path");
  }
  // Parsed only so that text which is not a GUID throws; the path is kept as given.
  parse_guid(std::string_view(path).substr(volume_prefix.size(), guid_text_length));
  return path;
}

pf::GptEntry entry_of(const pf::PartitionInformation& p) {
  // The system reports offset and length as signed values. Here they are cast into the GPT entry
  // form that check_disk and finish compare on every platform.
  return {0, p.type, p.id, static_cast<std::uint64_t>(p.offset), static_cast<std::uint64_t>(p.length)};
}

pf::GptEntry checked_partition(const pf::BlockDevice& volume) {
  pf::PartitionInformation p;
  require_system(pf::partition_information(volume, p), "cannot inspect raw member partition");
  require(p.gpt && guid_from_bytes(p.type) == basic_data_type, "raw member must be a GPT basic-data partition");
  // The sign is tested before the cast and the modulus, so a negative offset is refused instead of
  // wrapping.
  require(p.offset >= 0 && p.offset % raw_sector == 0, "raw member partition start must be 4096-byte aligned");
  require(p.length > 0, "raw member partition length must be positive");
  return entry_of(p);
}

// The one extent of a volume that must lie on one disk.
pf::VolumeExtents single_extent(const pf::BlockDevice& volume) {
  pf::VolumeExtents extents;
  require_system(pf::volume_extents(volume, extents), "cannot inspect volume disk extents");
  // A volume spanning disks is refused with its own message before the extent count is judged.
  require(!extents.several_disks, "raw member spans multiple physical disks");
  require(extents.count == 1, "raw member must occupy exactly one physical disk");
  // A negative offset or a non-positive length is a system inconsistency rather than a refusable
  // partition, hence IoFailure.
  if (extents.offset < 0 || extents.length <= 0) throw Error(ErrorCode::IoFailure, "invalid physical volume extent");
  return extents;
}

// The disk under the volume mounted at `mount_point` (such as "C:\").
std::uint32_t protected_disk(const std::string& mount_point) {
  std::string name;
  require_system(pf::volume_name_for_mount_point(mount_point, name), "cannot resolve protected Windows volume");
  if (!name.ends_with('\\')) throw Error(ErrorCode::IoFailure, "invalid protected Windows volume path");
  name.pop_back();
  pf::BlockDevice volume;
  require_system(pf::BlockDevice::open_for_inspection(name, volume),
                 "cannot open protected Windows volume for inspection");
  return single_extent(volume).disk;
}

void check_not_boot_disk(std::uint32_t disk) {
  std::string windows;
  require_system(pf::windows_directory(windows), "cannot locate Windows directory");
  std::string mount_point;
  require_system(pf::volume_path_name(windows, mount_point), "cannot locate Windows system volume");
  // The boot disk is the disk under the volume that holds the Windows directory.
  require(protected_disk(mount_point) != disk, "raw member is on the Windows boot disk");
}

std::vector<std::string> page_file_entries(const char* value) {
  std::vector<std::string> entries;
  // Reads a multi-string registry value under memory_management_key. Any failure, including a
  // missing value, throws IoFailure.
  if (!pf::machine_multi_string(memory_management_key, value, entries).ok()) {
    throw Error(ErrorCode::IoFailure, "cannot inspect Windows page-file configuration");
  }
  return entries;
}

void check_not_page_file_disk(std::uint32_t disk) {
  // ExistingPageFiles lists the page files in use, and PagingFiles lists the configuration.
  const std::vector<std::string> existing = page_file_entries("ExistingPageFiles");
  const std::vector<std::string> configured = page_file_entries("PagingFiles");
  // A '?' in the configuration is a drive the system picks; the files in use
  // say which, when the system lists any.
  const auto check_entries = [disk](const std::vector<std::string>& entries, bool skip_system_choice) {
    for (const std::string& entry : entries) {
      const std::optional<char> drive = page_file_drive(entry, skip_system_choice);
      if (!drive) continue;
      require(protected_disk(std::string(1, *drive) + ":\\") != disk, "raw member is on a page-file disk");
    }
  };
  check_entries(existing, false);
  // A '?' drive in the configuration is skipped only when page files in use are listed, since
  // those already name the drive the system picked.
  check_entries(configured, !existing.empty());
}

DiskFacts inspect_disk(std::uint32_t disk_number) {
  pf::BlockDevice disk;
  require_system(pf::BlockDevice::open_read_only(pf::physical_drive_path(disk_number), {}, disk),
                 "cannot open underlying disk for GPT inspection");
  pf::DriveLayout layout;
  require_system(pf::drive_layout(disk, layout), "cannot inspect underlying GPT");
  // The returned size must cover the header and one entry before layout.gpt is trusted. It must
  // then cover all count entries; the count is widened to 64 bits so the product cannot overflow.
  if (layout.returned < pf::drive_layout_header_size + pf::drive_layout_entry_size) {
    throw Error(ErrorCode::IoFailure, "truncated underlying disk layout");
  }
  require(layout.gpt, "raw member requires a GPT disk");
  if (layout.returned < pf::drive_layout_header_size + pf::drive_layout_entry_size * std::uint64_t{layout.count}) {
    throw Error(ErrorCode::IoFailure, "truncated underlying disk partition list");
  }
  std::vector<pf::GptEntry> entries;
  for (const pf::PartitionInformation& p : layout.partitions) {
    // Only GPT entries are passed on, so facts_of and check_disk see the same kind of list as on
    // Linux.
    if (p.gpt) entries.push_back(entry_of(p));
  }
  return facts_of(guid_from_bytes(layout.disk_guid), entries);
}

}  // namespace

RawVolume::State RawVolume::check(const RawMemberSpecification& member, const RawSystemRecords&) {
  const std::string path = check_volume_path(member.volume_path);
  const ExpectedGuids expected = parse_expected(member);
  pf::BlockDevice volume;
  require_system(pf::BlockDevice::open_unbuffered(path, {}, volume),
                 "cannot open raw member volume (run elevated and check the volume path)");
  // The volume is locked before its partition, extent or disk is inspected, so no other user can
  // take it during the checks.
  require_system(volume.lock_exclusive(path), "cannot exclusively lock raw member volume");
  const pf::GptEntry partition = checked_partition(volume);
  const pf::VolumeExtents extent = single_extent(volume);
  // The disk's extent and the partition record must describe the same place, or the member is
  // refused.
  require(static_cast<std::uint64_t>(extent.offset) == partition.offset &&
              static_cast<std::uint64_t>(extent.length) == partition.length,
          "raw volume extent differs from its GPT partition");
  check_not_boot_disk(extent.disk);
  check_not_page_file_disk(extent.disk);
  const DiskFacts facts = inspect_disk(extent.disk);
  check_disk(facts, partition, expected);
  // The physical disk number is carried as the minor number, with major 0.
  return finish(std::move(volume), path, facts, partition, pf::DeviceNumber{0, extent.disk});
}

}  // namespace teskar
