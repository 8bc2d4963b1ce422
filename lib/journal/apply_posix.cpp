// Applying the operations of pools with POSIX metadata: every check before
// the first change, so that an operation applies whole or not at all.

#include <limits>
#include <optional>

#include "lib/files/file_table.h"
#include "lib/files/posix_acl.h"
#include "lib/files/posix_rules.h"
#include "lib/journal/apply_internal.h"
#include "lib/journal/posix_operations.h"
#include "lib/journal/record_format.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

namespace of = operation_format;

// Names valid and strictly ascending, values within the limit.
bool initial_xattrs_valid(const MakeNodeOperation& op) {
  // Strictly ascending names rule out duplicates and let apply_make_node append each with an end
  // hint. Worked case: names b then a fail at i = 1, and so do a then a.
  for (std::size_t i = 0; i < op.xattrs.size(); ++i) {
    const auto& [name, value] = op.xattrs[i];
    if (!xattr_name_valid(name) || value.size() > kMaxXattrValue) return false;
    if (i > 0 && !(op.xattrs[i - 1].first < name)) return false;
  }
  return true;
}

bool make_node_valid(const Pool& pool, const MakeNodeOperation& op) {
  // The same checks as a tree Create, widened to every kind up to kLastEntryKind, plus POSIX
  // metadata that posix_metadata_valid accepts and attributes that agree with it. next_file_id is
  // held below the maximum so the increment in apply_make_node cannot wrap.
  if (op.kind > kLastEntryKind || op.time == 0 || !initial_xattrs_valid(op)) return false;
  const auto kind = static_cast<EntryKind>(op.kind);
  const PosixMetadata posix{op.permissions, op.owner, op.group, op.device, op.link_target};
  const bool directory = kind == EntryKind::Directory;
  return pool.next_file_id >= kFirstFileId && pool.next_file_id <= std::numeric_limits<std::uint64_t>::max() - 1 &&
         valid_stored_attributes(op.attributes) && ((op.attributes & kDirectoryAttribute) != 0) == directory &&
         posix_metadata_valid(kind, posix) && attributes_agree(kind, op.attributes, posix);
}

// New permissions, and the read-only attribute that follows them.
void set_permissions(FileEntry& entry, std::uint16_t permissions) {
  entry.posix.permissions = permissions;
  // Attributes are recomputed from the new permissions, so the read-only attribute follows them.
  entry.attributes = attributes_following(entry.kind, entry.attributes, permissions);
}

}  // namespace

void apply_make_node(Pool& pool, PayloadCursor& cursor) {
  // Not const, so the link target and the xattr names and values can be moved into the entry.
  MakeNodeOperation op = decode_make_node_operation(cursor);
  // The duplicate, parent and metadata checks all come before next_file_id moves or anything is
  // inserted.
  if (pool.files.contains(op.path)) refuse_operation("invalid create journal entry");
  check_parent(pool, op.path);
  if (!make_node_valid(pool, op)) refuse_operation("invalid v7 node metadata");
  FileEntry entry;
  entry.path = op.path;
  entry.file_id = pool.next_file_id++;
  entry.kind = static_cast<EntryKind>(op.kind);
  entry.attributes = op.attributes;
  entry.creation_time = entry.last_access_time = entry.last_write_time = entry.change_time = op.time;
  entry.posix = PosixMetadata{op.permissions, op.owner, op.group, op.device, std::move(op.link_target)};
  // The names are already strictly ascending, so an end hint puts each one in order.
  for (auto& [name, value] : op.xattrs) entry.xattrs.emplace_hint(entry.xattrs.end(), std::move(name), std::move(value));
  pool.ids[entry.file_id] = op.path;
  touch_parent(pool, op.path, op.time);
  pool.files.emplace(op.path, std::move(entry));
}

void apply_set_ownership(Pool& pool, PayloadCursor& cursor) {
  const SetOwnershipOperation op = decode_set_ownership_operation(cursor);
  FileEntry& entry = entry_by_id(pool, op.file_id);
  const bool keeps_permissions = op.permissions == of::kKeepPermissions;
  // kKeepPermissions skips the mask check; any other value with bits outside kPermissionBits is
  // refused.
  if (op.time == 0 || (!keeps_permissions && (op.permissions & ~kPermissionBits) != 0)) {
    refuse_operation("invalid v7 ownership change");
  }
  if (!keeps_permissions) {
    set_permissions(entry, op.permissions);
    const auto acl = entry.xattrs.find(kAccessAclName);
    // A stored access ACL is rewritten to agree with the new permissions.
    if (acl != entry.xattrs.end()) acl->second = acl_following(acl->second, op.permissions);
  }
  // kKeepId leaves owner or group unchanged.
  if (op.owner != of::kKeepId) entry.posix.owner = op.owner;
  if (op.group != of::kKeepId) entry.posix.group = op.group;
  entry.change_time = op.time;
}

void apply_set_xattr(Pool& pool, PayloadCursor& cursor) {
  SetXattrOperation op = decode_set_xattr_operation(cursor);
  FileEntry& entry = entry_by_id(pool, op.file_id);
  if (op.time == 0 || !xattr_name_valid(op.name) || op.value.size() > kMaxXattrValue) {
    refuse_operation("invalid v7 extended attribute");
  }
  // Stamped before the ACL branch so both paths set it; every check has already passed.
  entry.change_time = op.time;
  if (op.name == kAccessAclName) {
    // When the value reads as an access ACL, its permission bits replace the low nine bits (0777)
    // and higher bits stay; an unreadable value is stored as an ordinary attribute.
    if (const std::optional<AccessAcl> acl = read_access_acl(op.value)) {
      set_permissions(entry, static_cast<std::uint16_t>((entry.posix.permissions & ~0777) | acl->permission_bits));
      // A minimal ACL adds nothing beyond the permissions, so it is not stored and any stored one
      // is dropped.
      if (acl->minimal) {
        if (const auto stored = entry.xattrs.find(kAccessAclName); stored != entry.xattrs.end()) entry.xattrs.erase(stored);
        return;
      }
    }
  }
  entry.xattrs.insert_or_assign(std::move(op.name), std::move(op.value));
}

void apply_remove_xattr(Pool& pool, PayloadCursor& cursor) {
  const RemoveXattrOperation op = decode_remove_xattr_operation(cursor);
  FileEntry& entry = entry_by_id(pool, op.file_id);
  const auto it = entry.xattrs.find(op.name);
  // Removing an attribute the entry does not have is refused.
  if (op.time == 0 || it == entry.xattrs.end()) refuse_operation("invalid v7 extended attribute removal");
  entry.xattrs.erase(it);
  entry.change_time = op.time;
}

}  // namespace teskar
