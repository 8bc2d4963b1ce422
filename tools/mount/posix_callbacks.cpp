// Callbacks of pools that keep Linux metadata: entries of every kind made
// with their owner, owners and permissions changed, symbolic links read,
// and extended attributes.

#include "lib/files/posix_changes.h"
#include "lib/files/queries.h"
#include "lib/journal/record_format.h"
#include "lib/layout/pool.h"
#include "tools/mount/callback_frame.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/file_information.h"
#include "tools/mount/name_conversion.h"

namespace teskar::mount {
namespace {

using fsp::FileContext;
using fsp::NtStatus;

EntryKind kind_of(const fsp::NodeRequest& node) {
  switch (node.reparse_tag) {
    case fsp::kReparseTagSymbolicLink: return EntryKind::SymbolicLink;
    case fsp::kReparseTagFifo: return EntryKind::Fifo;
    case fsp::kReparseTagSocket: return EntryKind::Socket;
    case fsp::kReparseTagCharacterDevice: return EntryKind::CharacterDevice;
    case fsp::kReparseTagBlockDevice: return EntryKind::BlockDevice;
    default: return node.directory ? EntryKind::Directory : EntryKind::File;
  }
}

bool known_kind(const fsp::NodeRequest& node) {
  return node.reparse_tag == 0 || kind_of(node) != EntryKind::File;
}

// The open file's entry, or a status for a handle that has none.
NtStatus entry_id(const OpenFile& file, std::uint64_t& id) {
  if (file.deleted) return fsp::kStatusDeletePending;
  id = file.file_id;
  return fsp::kStatusSuccess;
}

NtStatus make_node(fsp::FileSystem& fs, const char16_t* name, const fsp::NodeRequest& node, FileContext& file_context,
                   fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  if (!context.pool->posix() || !known_kind(node)) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    std::string path;
    const NtStatus converted = convert_name(name, path);
    if (!fsp::is_success(converted)) return converted;
    if (path.empty()) return fsp::kStatusObjectNameCollision;
    if (node.link_target.size() > kMaxLinkTarget) return fsp::kStatusNameTooLong;
    const NewNode wanted{kind_of(node),      static_cast<std::uint16_t>(node.permissions & kPermissionBits),
                        node.owner,         node.group,
                        node.device,        std::string(node.link_target),
                        static_cast<std::uint16_t>(node.umask & 0777)};
    teskar::make_node(*context.pool, path, wanted);
    const FileInfo entry = file_info(*context.pool, path);
    info = file_info_for_entry(context, entry);
    file_context = add_open_file(context, OpenFile{path, entry.file_id, false, false});
    return fsp::kStatusSuccess;
  });
}

std::uint16_t permissions_or_keep(std::uint32_t permissions) {
  if (permissions == fsp::kKeepPermissions) return operation_format::kKeepPermissions;
  return static_cast<std::uint16_t>(permissions & kPermissionBits);
}

NtStatus set_ownership(fsp::FileSystem& fs, FileContext file_context, std::uint32_t permissions, std::uint32_t owner,
                       std::uint32_t group, fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  if (!context.pool->posix()) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    std::uint64_t id = 0;
    if (const NtStatus status = entry_id(file, id); !fsp::is_success(status)) return status;
    teskar::set_ownership(*context.pool, id, permissions_or_keep(permissions), owner, group);
    return fill_file_info(context, file, info);
  });
}

NtStatus read_link(fsp::FileSystem& fs, FileContext file_context, std::string& target) {
  MountContext& context = context_of(fs);
  if (!context.pool->posix()) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    if (file.deleted) return fsp::kStatusDeletePending;
    const FileInfo entry = file_info(*context.pool, current_path(context, file));
    if (entry.kind != EntryKind::SymbolicLink) return fsp::kStatusInvalidParameter;
    target = entry.posix.link_target;
    return fsp::kStatusSuccess;
  });
}

NtStatus get_xattr(fsp::FileSystem& fs, FileContext file_context, std::string_view name,
                   std::vector<std::uint8_t>& value) {
  MountContext& context = context_of(fs);
  if (!context.pool->posix()) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    std::uint64_t id = 0;
    if (const NtStatus status = entry_id(open_file_of(file_context), id); !fsp::is_success(status)) return status;
    std::optional<Bytes> found = teskar::find_xattr(*context.pool, id, name);
    if (!found) return fsp::kStatusNonexistentEaEntry;
    value = std::move(*found);
    return fsp::kStatusSuccess;
  });
}

XattrWrite library_write(fsp::XattrWrite how) {
  switch (how) {
    case fsp::XattrWrite::CreateOnly: return XattrWrite::CreateOnly;
    case fsp::XattrWrite::ReplaceOnly: return XattrWrite::ReplaceOnly;
    case fsp::XattrWrite::CreateOrReplace: break;
  }
  return XattrWrite::CreateOrReplace;
}

NtStatus set_xattr(fsp::FileSystem& fs, FileContext file_context, std::string_view name,
                   std::span<const std::uint8_t> value, fsp::XattrWrite how) {
  MountContext& context = context_of(fs);
  if (!context.pool->posix()) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    std::uint64_t id = 0;
    if (const NtStatus status = entry_id(open_file_of(file_context), id); !fsp::is_success(status)) return status;
    if (how == fsp::XattrWrite::ReplaceOnly && !teskar::find_xattr(*context.pool, id, name)) {
      return fsp::kStatusNonexistentEaEntry;
    }
    teskar::set_xattr(*context.pool, id, name, value, library_write(how));
    return fsp::kStatusSuccess;
  });
}

NtStatus list_xattrs(fsp::FileSystem& fs, FileContext file_context, std::vector<std::string>& names) {
  MountContext& context = context_of(fs);
  if (!context.pool->posix()) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    std::uint64_t id = 0;
    if (const NtStatus status = entry_id(open_file_of(file_context), id); !fsp::is_success(status)) return status;
    names = teskar::list_xattrs(*context.pool, id);
    return fsp::kStatusSuccess;
  });
}

NtStatus remove_xattr(fsp::FileSystem& fs, FileContext file_context, std::string_view name) {
  MountContext& context = context_of(fs);
  if (!context.pool->posix()) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    std::uint64_t id = 0;
    if (const NtStatus status = entry_id(open_file_of(file_context), id); !fsp::is_success(status)) return status;
    if (!teskar::find_xattr(*context.pool, id, name)) return fsp::kStatusNonexistentEaEntry;
    teskar::remove_xattr(*context.pool, id, name);
    return fsp::kStatusSuccess;
  });
}

}  // namespace

void add_posix_callbacks(fsp::FileSystemInterface& table) {
  table.make_node = make_node;
  table.set_ownership = set_ownership;
  table.read_link = read_link;
  table.get_xattr = get_xattr;
  table.set_xattr = set_xattr;
  table.list_xattrs = list_xattrs;
  table.remove_xattr = remove_xattr;
}

}  // namespace teskar::mount
