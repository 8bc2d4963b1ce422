// Callbacks about the volume and security: volume information, the one
// security descriptor every file reports, and the end of the dispatcher.

#include <algorithm>
#include <string_view>

#include "lib/files/queries.h"
#include "tools/mount/callback_frame.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/name_conversion.h"

namespace teskar::mount {
namespace {

using fsp::FileContext;
using fsp::NtStatus;

constexpr std::u16string_view kVolumeLabel = u"Teskar Preview";

NtStatus get_volume_info(fsp::FileSystem& fs, fsp::VolumeInfo& volume) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    volume = fsp::VolumeInfo{};
    volume.total_size = total_bytes(*context.pool);
    volume.free_size = free_bytes(*context.pool);
    std::copy(kVolumeLabel.begin(), kVolumeLabel.end(), volume.volume_label.begin());
    volume.volume_label_length = static_cast<std::uint16_t>(kVolumeLabel.size() * sizeof(char16_t));
    return fsp::kStatusSuccess;
  });
}

// Hands out the prototype descriptor: `size` receives its length; a smaller
// caller buffer gets nothing and kStatusBufferOverflow.
NtStatus copy_descriptor(const MountContext& context, std::uint8_t* descriptor, std::size_t* size) {
  if (size == nullptr) return fsp::kStatusSuccess;
  const std::size_t room = *size;
  *size = context.security_descriptor.size();
  if (room < context.security_descriptor.size()) return fsp::kStatusBufferOverflow;
  if (descriptor != nullptr)
    std::copy(context.security_descriptor.begin(), context.security_descriptor.end(), descriptor);
  return fsp::kStatusSuccess;
}

std::uint32_t attributes_of(const MountContext& context, const std::string& path) {
  const Pool& pool = *context.pool;
  if (context.v6) return path.empty() ? root_info(pool).attributes : file_info(pool, path).attributes;
  if (path.empty()) return fsp::kFileAttributeDirectory;
  file_info(pool, path);  // it must exist
  return fsp::kFileAttributeNormal;
}

NtStatus get_security_by_name(fsp::FileSystem& fs, const char16_t* name, std::uint32_t* attributes,
                              std::uint8_t* descriptor, std::size_t* size) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    std::string path;
    const NtStatus converted = convert_name(name, path);
    if (!fsp::is_success(converted)) return converted;
    const std::uint32_t found = attributes_of(context, path);
    if (attributes != nullptr) *attributes = found;
    return copy_descriptor(context, descriptor, size);
  });
}

// Reads only the descriptor, which never changes while the file system
// runs: no lock.
NtStatus get_security(fsp::FileSystem& fs, FileContext, std::uint8_t* descriptor, std::size_t* size) {
  return copy_descriptor(context_of(fs), descriptor, size);
}

NtStatus get_available_size(fsp::FileSystem& fs, std::uint64_t& bytes) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    bytes = available_bytes(*context.pool);
    return fsp::kStatusSuccess;
  });
}

// A mount taken away from outside (umount, fusermount3 -u) stops the
// service as a stop request does.
void dispatcher_stopped(fsp::FileSystem& fs, bool normally) {
  if (!normally) request_stop_after_unmount(context_of(fs));
}

}  // namespace

void add_volume_callbacks(fsp::FileSystemInterface& table) {
  table.get_available_size = get_available_size;
  table.dispatcher_stopped = dispatcher_stopped;
  table.get_volume_info = get_volume_info;
  table.get_security_by_name = get_security_by_name;
  table.get_security = get_security;
}

}  // namespace teskar::mount
