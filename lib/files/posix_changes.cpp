/*
 * Carries out the changes only POSIX pools know. make_node, set_ownership, set_xattr and
 * remove_xattr each take ChangeLock, check that the pool keeps POSIX metadata and check their
 * inputs. Only then do they encode and commit one journal operation, so a failed check writes
 * nothing. make_node derives the new entry's permissions, group, attributes and inherited ACLs
 * from its parent through node_operation and creation_permissions. The readers find_xattr,
 * has_xattr and list_xattrs take pool.lock directly and go through xattr_holder, which repeats the
 * POSIX check and looks the entry up by ID.
 */
#include "lib/files/posix_changes.h"

#include <limits>
#include <mutex>

#include "lib/core/error.h"
#include "lib/files/file_table.h"
#include "lib/files/path.h"
#include "lib/files/posix_acl.h"
#include "lib/files/posix_rules.h"
#include "lib/journal/commit.h"
#include "lib/journal/group_commit.h"
#include "lib/journal/posix_operations.h"
#include "lib/journal/record_format.h"
#include "lib/layout/pool.h"
#include "platform/base/clock.h"

namespace teskar {
namespace {

constexpr std::uint16_t kSetGroupIdBit = 02000;

void require_posix(const Pool& pool) {
  if (!pool.posix()) throw Error(ErrorCode::Unsupported, "POSIX metadata requires a v7 pool that keeps it");
}

void check_permissions(std::uint16_t permissions) {
  // Any bit outside kPermissionBits is refused; the tests show 010644 and 020000 rejected.
  if ((permissions & ~kPermissionBits) != 0) throw Error(ErrorCode::Unsupported, "unsupported file mode");
}

void check_link_target(const NewNode& node) {
  // Only symbolic links carry a target, so every other kind skips both checks; the length check
  // runs before the validity check.
  if (node.kind != EntryKind::SymbolicLink) return;
  if (node.link_target.size() > kMaxLinkTarget) {
    throw Error(ErrorCode::InvalidName, "symbolic link target is too long");
  }
  if (!link_target_valid(node.link_target)) throw Error(ErrorCode::Unsupported, "invalid symbolic link target");
}

void check_xattr_name(std::string_view name) {
  if (!xattr_name_valid(name)) throw Error(ErrorCode::InvalidName, "invalid extended attribute name");
}

std::uint64_t now() { return platform::system_time_as_filetime(); }

// The permissions of an entry of `node` in `parent`: a symbolic link's are
// 0777; otherwise those a default ACL of the parent leaves, or without one
// the requested less the caller's umask. The inherited ACLs go into `op`.
std::uint16_t creation_permissions(const NewNode& node, const FileEntry& parent, MakeNodeOperation& op) {
  // A symbolic link ignores both the parent's default ACL and the umask.
  if (node.kind == EntryKind::SymbolicLink) return 0777;
  const auto folder_default = parent.xattrs.find(kDefaultAclName);
  if (folder_default != parent.xattrs.end()) {
    const bool folder = node.kind == EntryKind::Directory;
    // A default ACL that does not parse falls through to the umask path, as if the parent had
    // none.
    if (std::optional<InheritedAcls> inherited = inherit_acls(folder_default->second, node.permissions, folder)) {
      if (inherited->access) op.xattrs.emplace_back(kAccessAclName, std::move(*inherited->access));
      if (inherited->folder_default) op.xattrs.emplace_back(kDefaultAclName, std::move(*inherited->folder_default));
      return inherited->permissions;
    }
  }
  // Example: permissions 0666 with umask 022 give 0644; & 0777 keeps the umask from clearing
  // special bits.
  return static_cast<std::uint16_t>(node.permissions & ~(node.umask & 0777));
}

// What the entry made from `node` in `parent` holds: the parent's group and
// set-group-ID bit where the parent has that bit, only what the kind keeps.
MakeNodeOperation node_operation(std::string_view path, const NewNode& node, const FileEntry& parent) {
  MakeNodeOperation op;
  op.path = std::string(path);
  op.kind = static_cast<std::uint8_t>(node.kind);
  // This must come before the set-group-ID step, which ORs its bit into these computed
  // permissions.
  op.permissions = creation_permissions(node, parent, op);
  op.owner = node.owner;
  op.group = node.group;
  // The parent's set-group-ID bit overrides the caller's group for every kind; only a new
  // directory also inherits the bit itself.
  if ((parent.posix.permissions & kSetGroupIdBit) != 0) {
    op.group = parent.posix.group;
    if (node.kind == EntryKind::Directory) op.permissions |= kSetGroupIdBit;
  }
  const bool device = node.kind == EntryKind::CharacterDevice || node.kind == EntryKind::BlockDevice;
  // Non-device kinds record device 0 whatever the caller passed.
  op.device = device ? node.device : 0;
  if (node.kind == EntryKind::SymbolicLink) op.link_target = node.link_target;
  const bool directory = node.kind == EntryKind::Directory;
  // This runs last among the permission steps, so the attributes are derived from the final
  // permissions, including any inherited set-group-ID bit.
  op.attributes = attributes_following(node.kind, directory ? kDirectoryAttribute : kNormalAttribute, op.permissions);
  op.time = now();
  return op;
}

const FileEntry& xattr_holder(const Pool& pool, std::uint64_t file_id) {
  require_posix(pool);
  // An unknown ID throws the NotFound error the header lists.
  return entry_by_id(pool, file_id);
}

}  // namespace

void make_node(Pool& pool, std::string_view path, const NewNode& node) {
  ChangeLock guard(pool);
  require_posix(pool);
  // The checks run in this order, so a request that breaks several rules reports the first one
  // failed.
  validate_v6_path(path);
  check_parent(pool, path);
  if (pool.files.contains(path)) throw Error(ErrorCode::AlreadyExists, "path already exists");
  check_permissions(node.permissions);
  check_link_target(node);
  // Creation is refused once the next file ID has reached the largest 64-bit value.
  if (pool.next_file_id == std::numeric_limits<std::uint64_t>::max()) {
    throw Error(ErrorCode::MetadataFull, "v6 file ID space is exhausted");
  }
  // A top-level path has an empty parent path, so its parent is the root, which pool.files does
  // not hold.
  const FileEntry& parent = parent_path(path).empty() ? pool.root : find_entry(pool, parent_path(path));
  // The whole operation is built under the change lock, so the parent cannot change between the
  // checks and the commit.
  commit_operation(pool, encode_make_node_operation(node_operation(path, node, parent)));
}

void set_ownership(Pool& pool, std::uint64_t file_id, std::uint16_t permissions, std::uint32_t owner,
                   std::uint32_t group) {
  ChangeLock guard(pool);
  require_posix(pool);
  // This call only checks that the ID exists; its result is unused.
  entry_by_id(pool, file_id);
  // The keep-permissions sentinel bypasses the mode check, since it is not a mode.
  if (permissions != operation_format::kKeepPermissions) check_permissions(permissions);
  commit_operation(pool, encode_set_ownership_operation({file_id, permissions, owner, group, now()}));
}

void set_xattr(Pool& pool, std::uint64_t file_id, std::string_view name, ConstByteSpan value, XattrWrite how) {
  ChangeLock guard(pool);
  const FileEntry& entry = xattr_holder(pool, file_id);
  check_xattr_name(name);
  // The size is checked before existence, so an oversized value is refused whatever the write
  // mode.
  if (value.size() > kMaxXattrValue) throw Error(ErrorCode::Unsupported, "extended attribute value is too large");
  const bool exists = entry.xattrs.contains(name);
  // CreateOrReplace passes both of these checks whether or not the attribute exists.
  if (how == XattrWrite::CreateOnly && exists) throw Error(ErrorCode::AlreadyExists, "extended attribute exists");
  if (how == XattrWrite::ReplaceOnly && !exists) throw Error(ErrorCode::NotFound, "extended attribute not found");
  const SetXattrOperation op{file_id, std::string(name), Bytes(value.begin(), value.end()), now()};
  commit_operation(pool, encode_set_xattr_operation(op));
}

void remove_xattr(Pool& pool, std::uint64_t file_id, std::string_view name) {
  ChangeLock guard(pool);
  const FileEntry& entry = xattr_holder(pool, file_id);
  if (!entry.xattrs.contains(name)) throw Error(ErrorCode::NotFound, "extended attribute not found");
  commit_operation(pool, encode_remove_xattr_operation({file_id, std::string(name), now()}));
}

std::optional<Bytes> find_xattr(const Pool& pool, std::uint64_t file_id, std::string_view name) {
  // The readers take the plain mutex rather than ChangeLock, since they commit nothing.
  const std::lock_guard<std::mutex> guard(pool.lock);
  const FileEntry& entry = xattr_holder(pool, file_id);
  const auto it = entry.xattrs.find(name);
  if (it == entry.xattrs.end()) return std::nullopt;
  // Returns a copy of the stored value.
  return it->second;
}

bool has_xattr(const Pool& pool, std::uint64_t file_id, std::string_view name) {
  const std::lock_guard<std::mutex> guard(pool.lock);
  return xattr_holder(pool, file_id).xattrs.contains(name);
}

std::vector<std::string> list_xattrs(const Pool& pool, std::uint64_t file_id) {
  const std::lock_guard<std::mutex> guard(pool.lock);
  std::vector<std::string> names;
  // The names come out in the attribute map's iteration order.
  for (const auto& [name, value] : xattr_holder(pool, file_id).xattrs) names.push_back(name);
  return names;
}

}  // namespace teskar
