/*
 * Validates link targets, xattr names and per-kind POSIX metadata, and derives the Windows
 * attributes from the permissions or the permissions from the attributes, so that outside
 * directories both sides state the same write bit; attributes_agree is the test that
 * attributes_following would change nothing.
 */
#include "lib/files/posix_rules.h"

namespace teskar {
namespace {

bool is_device(EntryKind kind) { return kind == EntryKind::CharacterDevice || kind == EntryKind::BlockDevice; }

bool mirrors_write_bit(EntryKind kind) { return kind != EntryKind::Directory; }

}  // namespace

bool link_target_valid(std::string_view target) {
  return !target.empty() && target.size() <= kMaxLinkTarget && target.find('\0') == std::string_view::npos;
}

bool xattr_name_valid(std::string_view name) {
  return !name.empty() && name.size() <= kMaxXattrName && name.find('\0') == std::string_view::npos;
}

bool posix_metadata_valid(EntryKind kind, const PosixMetadata& posix) {
  const bool link = kind == EntryKind::SymbolicLink;
  return (posix.permissions & ~kPermissionBits) == 0 &&
         (link ? link_target_valid(posix.link_target) : posix.link_target.empty()) &&
         (is_device(kind) || posix.device == 0);
}

bool attributes_agree(EntryKind kind, std::uint32_t attributes, const PosixMetadata& posix) {
  // Agreement means recomputing the attributes from the permissions gives the same value back; for
  // a directory that is always true.
  return attributes_following(kind, attributes, posix.permissions) == attributes;
}

std::uint32_t attributes_following(EntryKind kind, std::uint32_t attributes, std::uint16_t permissions) {
  if (!mirrors_write_bit(kind)) return attributes;
  // Read-only replaces the normal attribute, so the two never stand together.
  if ((permissions & kOwnerWriteBit) == 0) return (attributes & ~kNormalAttribute) | kReadOnlyAttribute;
  const std::uint32_t rest = attributes & ~kReadOnlyAttribute;
  // With read-only as the only bit, rest is 0 and the result is the normal attribute, so the
  // stored value is never zero.
  return rest == 0 ? kNormalAttribute : rest;
}

std::uint16_t permissions_following(EntryKind kind, std::uint16_t permissions, std::uint32_t attributes) {
  if (!mirrors_write_bit(kind)) return permissions;
  if ((attributes & kReadOnlyAttribute) != 0) return permissions & ~kAnyWriteBits;
  // Only the owner's write bit comes back; group and other write bits taken away earlier stay off.
  return (permissions & kOwnerWriteBit) != 0 ? permissions : static_cast<std::uint16_t>(permissions | kOwnerWriteBit);
}

}  // namespace teskar
