#include "platform/fsp/file_system.h"

// The life of a file-system object that is the same on every host; the host
// itself is attach_host's, in the host's file.
namespace teskar::fsp {

FileSystem::FileSystem(const FileSystemInterface& interface) : interface_(interface) {}

FileSystem::~FileSystem() {
  if (!host_) return;
  stop_dispatcher();
  remove_mount_point();
}

NtStatus FileSystem::create(std::u16string_view device_path, const VolumeParams& params,
                            const FileSystemInterface& interface, std::unique_ptr<FileSystem>& file_system,
                            const HostOptions& host_options) {
  file_system.reset();
  if (device_path != kDiskDevicePath || params.version != kVolumeParamsVersion || params.sector_size == 0 ||
      params.sectors_per_allocation_unit == 0) {
    return kStatusInvalidParameter;
  }
  auto created = std::make_unique<FileSystem>(interface);
  const NtStatus status = created->attach_host(params, host_options);
  if (status != kStatusSuccess) return status;
  file_system = std::move(created);
  return kStatusSuccess;
}

}  // namespace teskar::fsp
