#pragma once
// POSIX access ACLs as Linux passes them in the "system.posix_acl_access"
// extended attribute, and how they and the permission bits stay one: the
// owner's, the group class's and others' bits are the ACL's owner entry,
// its mask (or, without one, its owning group entry) and its other entry.
//
// Value layout (little-endian): u32 version 2, then 8-byte entries: u16
// tag, u16 permissions (rwx in the low 3 bits), u32 user or group ID.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/core/coding.h"

namespace teskar {

inline constexpr std::string_view kAccessAclName = "system.posix_acl_access";
inline constexpr std::string_view kDefaultAclName = "system.posix_acl_default";

struct AccessAcl {
  std::uint16_t permission_bits = 0;  // the nine rwx bits the ACL gives
  bool minimal = false;               // only owner, owning group and others: the mode says it all
};

// What the ACL `value` gives; nothing for a value that is not an ACL.
std::optional<AccessAcl> read_access_acl(ConstByteSpan value);

// The ACL `value` with its owner, group class and other entries set from
// the nine rwx bits of `permissions`. REQUIRES: read_access_acl(value).
Bytes acl_following(ConstByteSpan value, std::uint16_t permissions);

// What a new entry made with `mode` takes from its folder's default ACL
// `folder_default`: as Linux does, the default ACL's owner, group class and
// other entries lose what `mode` does not grant, the result is the entry's
// access ACL (unless the mode says it all) and gives its permissions; a
// new folder also takes the default ACL as its own. Nothing for a value
// that is not an ACL.
struct InheritedAcls {
  std::uint16_t permissions = 0;
  std::optional<Bytes> access;
  std::optional<Bytes> folder_default;
};
std::optional<InheritedAcls> inherit_acls(ConstByteSpan folder_default, std::uint16_t mode, bool folder);

}  // namespace teskar
