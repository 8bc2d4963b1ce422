#pragma once
// The names under which a mount keeps files that were removed while open.
// Such a file is parked at the root under ".teskar-removed-" and sixteen
// hexadecimal digits (its inode number), a name no listing or lookup of the
// mount shows, and is deleted when its last handle closes. A mount that dies
// first leaves it behind, and the next mount removes it before it serves;
// so it does with the ".fuse_hidden" and sixteen hexadecimal digits names
// under which earlier mounts kept such files in the folder they were in.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fsp/file_system.h"

namespace teskar::fsp {

// The parked name (one component) of the file with inode number `inode`.
std::string parked_name(std::uint64_t inode);

// Whether `name` (one component at the root) is a parked name.
bool is_parked_name(std::string_view name);
bool is_parked_name(std::u16string_view name);

// Whether `name` (one component) is a hidden name of an earlier mount.
bool is_hidden_leftover_name(std::u16string_view name);

// Removes every parked file at the root of `fs` and every file with a
// hidden name of an earlier mount anywhere in it, through its
// callbacks (Open, CanDelete, Cleanup with the delete flag, Close); a
// read-only one loses that attribute first. Stops at the first failure and
// returns its status: what is left is only garbage, and the next mount tries
// again.
NtStatus remove_hidden_leftovers(FileSystem& fs);

}  // namespace teskar::fsp
