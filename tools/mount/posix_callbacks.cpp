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

// The kind a new node asks for; nothing for a reparse tag of no kind here.
std::optional<EntryKind> kind_of(const fsp::NodeRequest& node) {
  // A nonzero reparse tag alone decides the kind, and kind_for_reparse_tag may give nothing, which
  // make_node answers with kStatusNotSupported. Only a zero tag falls back to the directory flag.
  if (node.reparse_tag != 0) return kind_for_reparse_tag(node.reparse_tag);
  return node.directory ? EntryKind::Directory : EntryKind::File;
}

// Runs `work(context, file)` (returning a status) under the context's mutex
// on the open file `file_context` of a pool that keeps Linux metadata.
template <typename Work>
NtStatus on_open_file(fsp::FileSystem& fs, FileContext file_context, Work&& work) {
  // The pool check runs before run_locked, so a pool without Linux metadata gets
  // kStatusNotSupported without taking the mutex.
  MountContext& context = context_of(fs);
  if (!context.pool->posix()) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    // A handle whose entry was deleted through its own Cleanup refuses every callback here, before
    // `work` can reach a file_id the pool may no longer hold.
    if (file.deleted) return fsp::kStatusDeletePending;
    return work(context, file);
  });
}

// Converts the name, checks it, creates the entry through the library, reads it back and opens it
// as a new handle.
NtStatus make_node(fsp::FileSystem& fs, const char16_t* name, const fsp::NodeRequest& node, FileContext& file_context,
                   fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  const std::optional<EntryKind> kind = kind_of(node);
  // Both refusals come before the lock: a pool without Linux metadata, or a reparse tag of no
  // known kind.
  if (!context.pool->posix() || !kind) return fsp::kStatusNotSupported;
  return run_locked(context, [&] {
    std::string path;
    const NtStatus converted = convert_name(name, path);
    if (!fsp::is_success(converted)) return converted;
    // An empty path is the root (attributes_of treats it so), which always exists, so making it
    // collides.
    if (path.empty()) return fsp::kStatusObjectNameCollision;
    // The link target length is checked before anything is written, so a target over
    // kMaxLinkTarget leaves the pool unchanged.
    if (node.link_target.size() > kMaxLinkTarget) return fsp::kStatusNameTooLong;
    // High bits of the request never reach the pool: permissions are cut to kPermissionBits and
    // umask to its nine rwx bits, so umask 01022 becomes 022. Owner, group and device pass as
    // given.
    const NewNode wanted{.kind = *kind,
                         .permissions = static_cast<std::uint16_t>(node.permissions & kPermissionBits),
                         .owner = node.owner,
                         .group = node.group,
                         .device = node.device,
                         .link_target = std::string(node.link_target),
                         .umask = static_cast<std::uint16_t>(node.umask & 0777)};
    teskar::make_node(*context.pool, path, wanted);
    // The entry is read back by path to learn the file ID and information the library gave it.
    const FileInfo entry = file_info(*context.pool, path);
    info = file_info_for_entry(context, entry);
    // The handle keeps both path and file_id, so it works in v6 pools, which go by ID, and in the
    // others, which go by path.
    file_context = add_open_file(context, OpenFile{path, entry.file_id, false, false});
    return fsp::kStatusSuccess;
  });
}

// The platform's keep value maps to the journal format's own keep value, so set_ownership leaves
// permissions as they are; any other value is cut to kPermissionBits.
std::uint16_t permissions_or_keep(std::uint32_t permissions) {
  if (permissions == fsp::kKeepPermissions) return operation_format::kKeepPermissions;
  return static_cast<std::uint16_t>(permissions & kPermissionBits);
}

NtStatus set_ownership(fsp::FileSystem& fs, FileContext file_context, std::uint32_t permissions, std::uint32_t owner,
                       std::uint32_t group, fsp::FileInfo& info) {
  return on_open_file(fs, file_context, [&](MountContext& context, const OpenFile& file) {
    teskar::set_ownership(*context.pool, file.file_id, permissions_or_keep(permissions), owner, group);
    // The reply carries the entry as it is after the change.
    return fill_file_info(context, file, info);
  });
}

NtStatus read_link(fsp::FileSystem& fs, FileContext file_context, std::string& target) {
  return on_open_file(fs, file_context, [&](MountContext& context, const OpenFile& file) {
    // Unlike the attribute callbacks, which go by file_id, this looks the entry up by the path
    // current_path gives for the handle.
    const FileInfo entry = file_info(*context.pool, current_path(context, file));
    // Any kind but a symbolic link is refused, and `target` is left untouched.
    if (entry.kind != EntryKind::SymbolicLink) return fsp::kStatusInvalidParameter;
    target = entry.posix.link_target;
    return fsp::kStatusSuccess;
  });
}

NtStatus get_xattr(fsp::FileSystem& fs, FileContext file_context, std::string_view name,
                   std::vector<std::uint8_t>& value) {
  return on_open_file(fs, file_context, [&](MountContext& context, const OpenFile& file) {
    std::optional<Bytes> found = teskar::find_xattr(*context.pool, file.file_id, name);
    // A missing attribute leaves `value` untouched.
    if (!found) return fsp::kStatusNonexistentEaEntry;
    value = std::move(*found);
    return fsp::kStatusSuccess;
  });
}

// Maps the platform's write modes one to one onto the library's. CreateOrReplace breaks out to the
// final return, which also covers any value outside the three cases.
XattrWrite library_write(fsp::XattrWrite how) {
  switch (how) {
    case fsp::XattrWrite::CreateOnly: return XattrWrite::CreateOnly;
    case fsp::XattrWrite::ReplaceOnly: return XattrWrite::ReplaceOnly;
    case fsp::XattrWrite::CreateOrReplace: break;
  }
  return XattrWrite::CreateOrReplace;
}

// A missing attribute is Linux's ENODATA, not a missing file.
NtStatus set_xattr(fsp::FileSystem& fs, FileContext file_context, std::string_view name,
                   std::span<const std::uint8_t> value, fsp::XattrWrite how) {
  return on_open_file(fs, file_context, [&](MountContext& context, const OpenFile& file) {
    // Only ReplaceOnly is checked here, giving the extended-attribute status for a missing name.
    // CreateOnly goes to the library as it is.
    if (how == fsp::XattrWrite::ReplaceOnly && !teskar::has_xattr(*context.pool, file.file_id, name)) {
      return fsp::kStatusNonexistentEaEntry;
    }
    teskar::set_xattr(*context.pool, file.file_id, name, value, library_write(how));
    return fsp::kStatusSuccess;
  });
}

NtStatus list_xattrs(fsp::FileSystem& fs, FileContext file_context, std::vector<std::string>& names) {
  return on_open_file(fs, file_context, [&](MountContext& context, const OpenFile& file) {
    // The list replaces whatever `names` held.
    names = teskar::list_xattrs(*context.pool, file.file_id);
    return fsp::kStatusSuccess;
  });
}

NtStatus remove_xattr(fsp::FileSystem& fs, FileContext file_context, std::string_view name) {
  return on_open_file(fs, file_context, [&](MountContext& context, const OpenFile& file) {
    // Existence is checked first, so a missing name gives kStatusNonexistentEaEntry before
    // remove_xattr is called.
    if (!teskar::has_xattr(*context.pool, file.file_id, name)) return fsp::kStatusNonexistentEaEntry;
    teskar::remove_xattr(*context.pool, file.file_id, name);
    return fsp::kStatusSuccess;
  });
}

}  // namespace

// Fills only these seven entries; the rest of the table keeps what other code set.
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
