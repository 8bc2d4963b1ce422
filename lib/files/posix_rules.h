#pragma once
// The rules an entry's POSIX metadata keeps on a pool that has it, shared
// by the operations that change it, by apply and by the checkpoint loader.
//
// The read-only attribute of the Windows view and the owner's write bit are
// one fact on entries other than folders (a folder's read-only attribute
// means nothing about writing into it on Windows): whichever side changes,
// the other follows.

#include <cstdint>
#include <string_view>

#include "lib/files/file_entry.h"

namespace teskar {

// Permissions within kPermissionBits; a link target exactly for symbolic
// links, 1 to kMaxLinkTarget bytes without a zero byte; a device number
// only for character and block devices.
bool posix_metadata_valid(EntryKind kind, const PosixMetadata& posix);

// 1 to kMaxXattrName bytes, no zero byte.
bool xattr_name_valid(std::string_view name);

// A symbolic link target as readlink gives it back: 1 to kMaxLinkTarget
// bytes, no zero byte.
bool link_target_valid(std::string_view target);

// Whether `attributes` and `posix` agree on the owner's write bit.
bool attributes_agree(EntryKind kind, std::uint32_t attributes, const PosixMetadata& posix);

// `attributes` with the read-only bit set exactly when `permissions` lack
// the owner's write bit (folders: unchanged). Stays a valid stored value.
std::uint32_t attributes_following(EntryKind kind, std::uint32_t attributes, std::uint16_t permissions);

// `permissions` after the attributes became `attributes`: read-only takes
// every write bit away; leaving read-only gives the owner's back (folders:
// unchanged).
std::uint16_t permissions_following(EntryKind kind, std::uint16_t permissions, std::uint32_t attributes);

}  // namespace teskar
