#pragma once
// The hidden names under which FUSE keeps files that were removed while
// open: ".fuse_hidden" and sixteen hexadecimal digits, in the folder the
// file was in. FUSE removes such a file at its last release; a server that
// dies first leaves it behind, and the next mount removes it before it
// serves.

#include <string_view>

#include "platform/fsp/file_system.h"

namespace teskar::fsp {

// Whether `name` (one component) is such a hidden name.
bool is_hidden_leftover_name(std::u16string_view name);

// Removes every file with a hidden name anywhere in `fs`, through its
// callbacks (Open, CanDelete, Cleanup with the delete flag, Close); a
// read-only one loses that attribute first. Stops at the first failure and
// returns its status: what is left is only garbage, and the next mount tries
// again.
NtStatus remove_hidden_leftovers(FileSystem& fs);

}  // namespace teskar::fsp
