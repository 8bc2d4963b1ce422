#pragma once
// Changes that only pools with POSIX metadata know: entries of every kind
// with their owner, ownership and permission changes, and extended
// attributes. Each takes the pool's change lock, checks everything, then
// commits one journal operation (staged with the others of a group commit);
// a failed check writes and changes nothing.
//
// Each throws Error(Unsupported, "POSIX metadata requires a v7 pool that
// keeps it") on other pools, and commit's failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/coding.h"
#include "lib/files/file_entry.h"

namespace teskar {

struct Pool;

// A new entry: its kind and what Linux gives it (the permissions the caller
// asked for, the caller's user and group, a device's number, a symbolic
// link's target) and the caller's umask.
struct NewNode {
  EntryKind kind = EntryKind::File;
  std::uint16_t permissions = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;
  std::string link_target;
  std::uint16_t umask = 0;
};

// Makes `path`, as Linux file systems with ACLs do: in a folder with a
// default ACL the new entry takes it (the umask does not count; a new
// folder also keeps it as its default), elsewhere the umask takes its bits
// from the permissions; a symbolic link is always 0777. In a folder with the
// set-group-ID bit the new entry takes the folder's group, and a new folder
// the bit too.
// Throws the path validator's Error(InvalidName), check_parent's errors,
// Error(AlreadyExists, "path already exists"), Error(InvalidName, "symbolic
// link target is too long") beyond kMaxLinkTarget bytes, Error(Unsupported,
// "invalid symbolic link target") for an empty one or one with a zero byte,
// Error(Unsupported, "unsupported file mode") for bits outside
// kPermissionBits, Error(MetadataFull, "v6 file ID space is exhausted").
void make_node(Pool& pool, std::string_view path, const NewNode& spec);

// Permissions operation_format::kKeepPermissions and owner or group
// kKeepId keep the current value; the change time is set in any case.
// Throws Error(NotFound, "file ID not found"), Error(Unsupported,
// "unsupported file mode").
void set_ownership(Pool& pool, std::uint64_t file_id, std::uint16_t permissions, std::uint32_t owner,
                   std::uint32_t group);

enum class XattrWrite { CreateOrReplace, CreateOnly, ReplaceOnly };

// Throws Error(NotFound, "file ID not found"), Error(InvalidName, "invalid
// extended attribute name") for an empty name, one above kMaxXattrName
// bytes or with a zero byte, Error(Unsupported, "extended attribute value is
// too large") above kMaxXattrValue bytes, Error(AlreadyExists, "extended
// attribute exists") for CreateOnly, Error(NotFound, "extended attribute not
// found") for ReplaceOnly.
void set_xattr(Pool& pool, std::uint64_t file_id, std::string_view name, ConstByteSpan value, XattrWrite how);

// Throws Error(NotFound, "file ID not found"), Error(NotFound, "extended
// attribute not found").
void remove_xattr(Pool& pool, std::uint64_t file_id, std::string_view name);

// The value of attribute `name`, nothing when the entry has none so named.
// Throws Error(NotFound, "file ID not found").
std::optional<Bytes> find_xattr(const Pool& pool, std::uint64_t file_id, std::string_view name);

// Whether the entry has an attribute `name`.
// Throws Error(NotFound, "file ID not found").
bool has_xattr(const Pool& pool, std::uint64_t file_id, std::string_view name);

// The names of the entry's attributes, ascending.
// Throws Error(NotFound, "file ID not found").
std::vector<std::string> list_xattrs(const Pool& pool, std::uint64_t file_id);

}  // namespace teskar
