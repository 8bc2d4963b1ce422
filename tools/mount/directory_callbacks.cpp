// ReadDirectory: a directory's entries in ascending byte order of their
// names, continued after a marker, as many as the caller's buffer holds.

#include <optional>

#include "lib/files/queries.h"
#include "platform/fsp/dir_info.h"
#include "tools/mount/callback_frame.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/file_information.h"
#include "tools/mount/name_conversion.h"

namespace teskar::mount {
namespace {

using fsp::FileContext;
using fsp::NtStatus;

// A directory record never exceeds this: one name of 255 UTF-16 units fits.
constexpr std::size_t kMaxDirInfoSize = 4096;

std::vector<FileInfo> entries_of(const MountContext& context, const OpenFile& directory) {
  if (!context.v6) return list_files(*context.pool);
  return list_directory(*context.pool, current_path(context, directory));
}

// Adds `entry`. False when the buffer is full (nothing was added).
// Returns an error status through `status` for a name too long for a record.
bool add_entry(const MountContext& context, const FileInfo& entry, std::span<std::uint8_t> buffer,
               std::uint32_t& bytes_transferred, NtStatus& status) {
  fsp::DirInfo record;
  record.file_name = listed_name_to_utf16(entry.path);
  const std::size_t size = fsp::dir_info_size(record.file_name.size());
  if (size > kMaxDirInfoSize) {
    status = fsp::kStatusObjectNameInvalid;
    return false;
  }
  record.size = static_cast<std::uint16_t>(size);
  record.file_info = file_info_for_entry(context, entry);
  return fsp::add_dir_info(&record, buffer, bytes_transferred);
}

NtStatus read_directory(fsp::FileSystem& fs, FileContext file_context, const char16_t*, const char16_t* marker,
                        std::span<std::uint8_t> buffer, std::uint32_t& bytes_transferred) {
  bytes_transferred = 0;
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const OpenFile& directory = open_file_of(file_context);
    if (directory.deleted) return fsp::kStatusDeletePending;
    if (!is_directory(context, directory)) return fsp::kStatusNotADirectory;
    std::optional<std::string> after;
    if (marker != nullptr) after = convert_marker(marker);
    NtStatus status = fsp::kStatusSuccess;
    for (const FileInfo& entry : entries_of(context, directory)) {
      if (after && !(entry.path > *after)) continue;  // std::string compares bytes as unsigned
      if (!add_entry(context, entry, buffer, bytes_transferred, status)) return status;
    }
    fsp::add_dir_info(nullptr, buffer, bytes_transferred);
    return fsp::kStatusSuccess;
  });
}

}  // namespace

void add_directory_callbacks(fsp::FileSystemInterface& table) { table.read_directory = read_directory; }

}  // namespace teskar::mount
