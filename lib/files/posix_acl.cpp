/*
 * Reads and rewrites the little-endian POSIX ACL values the header lays out. read_access_acl
 * checks the size and version, then folds the owner, group-class and other entries into nine rwx
 * bits. acl_following writes such bits back into a copy of the value. inherit_acls chains the two
 * to derive a new entry's permissions and ACLs from its folder's default ACL. Both read_access_acl
 * and acl_following first scan the value with group_class_tag, so a mask entry wins over the
 * owning group entry wherever it sits.
 */
#include "lib/files/posix_acl.h"

namespace teskar {
namespace {

constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint16_t kUserObject = 0x01;
constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kGroupObject = 0x04;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;

// Entry i's tag starts at 4 + 8*i, so entry 2's tag is at byte 20; callers must have checked the
// size with well_formed, or the offset can run past the value.
std::uint16_t tag_at(ConstByteSpan value, std::size_t entry) {
  return load_le<std::uint16_t>(value, kHeaderSize + entry * kEntrySize);
}

std::uint16_t permissions_at(ConstByteSpan value, std::size_t entry) {
  // The permission field follows the tag by 2 bytes; & 07 keeps only rwx and drops any higher bits
  // stored in the u16.
  return load_le<std::uint16_t>(value, kHeaderSize + entry * kEntrySize + 2) & 07;
}

// A value that is only the 4-byte header passes here with zero entries; read_access_acl then
// refuses it for lacking the required tags.
bool well_formed(ConstByteSpan value) {
  return value.size() >= kHeaderSize && (value.size() - kHeaderSize) % kEntrySize == 0 &&
         load_le<std::uint32_t>(value, 0) == kVersion;
}

// The entry whose permissions stand for the group class: the mask when
// there is one, else the owning group.
std::uint16_t group_class_tag(ConstByteSpan value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (tag_at(value, i) == kMask) return kMask;
  }
  return kGroupObject;
}

}  // namespace

std::optional<AccessAcl> read_access_acl(ConstByteSpan value) {
  if (!well_formed(value)) return std::nullopt;
  const std::size_t count = (value.size() - kHeaderSize) / kEntrySize;
  // With a mask present, the owning group entry adds nothing to the group bits below.
  const std::uint16_t group_tag = group_class_tag(value, count);
  AccessAcl acl;
  unsigned seen = 0;
  // Starts true; any named user, named group or mask entry clears it.
  acl.minimal = true;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t tag = tag_at(value, i);
    const auto bits = permissions_at(value, i);
    // A tag that appears twice ORs both entries' bits into the same place.
    if (tag == kUserObject) acl.permission_bits |= static_cast<std::uint16_t>(bits << 6);
    if (tag == group_tag) acl.permission_bits |= static_cast<std::uint16_t>(bits << 3);
    if (tag == kOther) acl.permission_bits |= bits;
    if (tag == kUser || tag == kGroup || tag == kMask) acl.minimal = false;
    // Each known tag is a single bit, so OR-ing the tags records which ones appeared.
    seen |= tag;
  }
  const unsigned required = kUserObject | kGroupObject | kOther;
  // Missing owner, owning group or other entry makes the value no ACL at all.
  if ((seen & required) != required) return std::nullopt;
  return acl;
}

Bytes acl_following(ConstByteSpan value, std::uint16_t permissions) {
  // Tags and IDs are copied unchanged; only permission fields are overwritten. No format check
  // happens here, which is why the header requires read_access_acl(value) first.
  Bytes out(value.begin(), value.end());
  const std::size_t count = (value.size() - kHeaderSize) / kEntrySize;
  const std::uint16_t group_tag = group_class_tag(value, count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t tag = tag_at(value, i);
    int shift = -1;
    if (tag == kUserObject) shift = 6;
    // When the group class is the mask, the owning group entry is skipped and keeps its bits.
    if (tag == group_tag) shift = 3;
    if (tag == kOther) shift = 0;
    if (shift < 0) continue;
    const std::size_t at = kHeaderSize + i * kEntrySize + 2;
    // For permissions 0754 the owner entry gets 7, the group-class entry 5 and the other entry 4.
    store_le<std::uint16_t>(out, at, static_cast<std::uint16_t>((permissions >> shift) & 07));
  }
  return out;
}

std::optional<InheritedAcls> inherit_acls(ConstByteSpan folder_default, std::uint16_t mode, bool folder) {
  const std::optional<AccessAcl> given = read_access_acl(folder_default);
  if (!given) return std::nullopt;
  // Example: a default ACL giving 0775 and a mode of 0640 leave 0640; the umask plays no part.
  const auto granted = static_cast<std::uint16_t>(given->permission_bits & mode & 0777);
  InheritedAcls inherited;
  // Set-user-ID, set-group-ID and sticky bits come from the mode alone.
  inherited.permissions = static_cast<std::uint16_t>((mode & 07000) | granted);
  // A minimal ACL is fully expressed by the permissions, so no access ACL is stored for the new
  // entry.
  if (!given->minimal) inherited.access = acl_following(folder_default, granted);
  // Only a new folder takes the default ACL, byte for byte.
  if (folder) inherited.folder_default = Bytes(folder_default.begin(), folder_default.end());
  return inherited;
}

}  // namespace teskar
