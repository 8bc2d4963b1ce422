/*
 * Builds the file-information records the callbacks return, choosing by pool type. v6 pools take
 * attributes, sizes, times and the file ID from the library's entry, plus a reparse tag and POSIX
 * fields when the pool keeps POSIX metadata. Other pools report normal files of the entry's size,
 * a directory for the root, and the mount time as every time. fill_file_info and is_directory
 * first resolve an open handle to its current entry through current_path or path_for_id, then
 * build from that.
 */
#include "tools/mount/file_information.h"

#include "lib/files/queries.h"
#include "lib/layout/pool.h"

namespace teskar::mount {
namespace {

constexpr std::uint64_t kAllocationUnit = 4096;

// The size rounded up to the allocation unit; sizes so large that rounding
// would wrap stay as they are.
std::uint64_t allocation_size(std::uint64_t size) {
  // Example: at UINT64_MAX - 100, adding 4095 would wrap, so the size itself is reported.
  if (size > UINT64_MAX - (kAllocationUnit - 1)) return size;
  // Example: 1 rounds to 4096, 4096 stays 4096, and 4097 becomes 8192.
  return (size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
}

fsp::FileInfo with_mount_time(const MountContext& context, fsp::FileInfo info) {
  info.creation_time = info.last_access_time = info.last_write_time = info.change_time = context.mount_time;
  return info;
}

fsp::FileInfo v6_file_info(const FileInfo& entry, bool posix) {
  fsp::FileInfo info;
  info.file_attributes = entry.attributes;
  // Entries that has_data rejects report zero for both sizes, whatever entry.size holds.
  info.allocation_size = has_data(entry) ? allocation_size(entry.size) : 0;
  info.file_size = has_data(entry) ? entry.size : 0;
  if (posix) {
    const PosixMetadata& p = entry.posix;
    info.reparse_tag = reparse_tag_of(entry.kind);
    // The last POSIX field is the link target's length, not its text.
    info.posix = {true, p.permissions, p.owner, p.group, p.device, p.link_target.size()};
  }
  info.creation_time = entry.creation_time;
  info.last_access_time = entry.last_access_time;
  info.last_write_time = entry.last_write_time;
  info.change_time = entry.change_time;
  info.index_number = entry.file_id;
  return info;
}

fsp::FileInfo flat_root_info(const MountContext& context) {
  fsp::FileInfo info;
  info.file_attributes = fsp::kFileAttributeDirectory;
  return with_mount_time(context, info);
}

struct KindTag {
  EntryKind kind;
  std::uint32_t reparse_tag;
};

// One table serves both directions, so each tag must appear once; kind_for_reparse_tag returns the
// first row that matches.
constexpr KindTag kKindTags[] = {
    {EntryKind::SymbolicLink, fsp::kReparseTagSymbolicLink},
    {EntryKind::Fifo, fsp::kReparseTagFifo},
    {EntryKind::Socket, fsp::kReparseTagSocket},
    {EntryKind::CharacterDevice, fsp::kReparseTagCharacterDevice},
    {EntryKind::BlockDevice, fsp::kReparseTagBlockDevice},
};

}  // namespace

std::uint32_t reparse_tag_of(EntryKind kind) {
  for (const KindTag& row : kKindTags) {
    if (row.kind == kind) return row.reparse_tag;
  }
  // Kinds absent from the table, such as files and directories, get tag 0.
  return 0;
}

std::optional<EntryKind> kind_for_reparse_tag(std::uint32_t reparse_tag) {
  for (const KindTag& row : kKindTags) {
    if (row.reparse_tag == reparse_tag) return row.kind;
  }
  return std::nullopt;
}

fsp::FileInfo file_info_for_entry(const MountContext& context, const FileInfo& entry) {
  if (context.v6) return v6_file_info(entry, context.pool->posix());
  fsp::FileInfo info;
  info.file_attributes = fsp::kFileAttributeNormal;
  info.allocation_size = allocation_size(entry.size);
  info.file_size = entry.size;
  return with_mount_time(context, info);
}

fsp::NtStatus fill_file_info(const MountContext& context, const OpenFile& file, fsp::FileInfo& out) {
  if (file.deleted) return fsp::kStatusDeletePending;
  const Pool& pool = *context.pool;
  if (context.v6) {
    out = v6_file_info(file.is_root ? root_info(pool) : teskar::file_info(pool, path_for_id(pool, file.file_id)),
                       pool.posix());
  } else {
    out = file.is_root ? flat_root_info(context) : file_info_for_entry(context, teskar::file_info(pool, file.path));
  }
  return fsp::kStatusSuccess;
}

std::string current_path(const MountContext& context, const OpenFile& file) {
  if (file.is_root) return std::string();
  return context.v6 ? path_for_id(*context.pool, file.file_id) : file.path;
}

bool is_directory(const MountContext& context, const OpenFile& file) {
  if (file.is_root) return true;
  // Flat pools have no directory besides the root.
  if (!context.v6) return false;
  return teskar::file_info(*context.pool, current_path(context, file)).kind == EntryKind::Directory;
}

}  // namespace teskar::mount
