#pragma once
// Pieces of applying journal operations shared by the per-operation files.

#include <string_view>

#include "lib/files/file_entry.h"
#include "lib/journal/payload_cursor.h"

namespace teskar {

struct Pool;

[[noreturn]] void refuse_operation(const char* message);

// Attributes a record may store: non-zero, only known bits, 0x80 alone.
bool valid_stored_attributes(std::uint32_t attributes);

// The entry of a path's parent: the root for a top-level path.
FileEntry& parent_entry(Pool& pool, std::string_view path);

// Sets last_write_time and change_time of the parent of `path` to `time`.
void touch_parent(Pool& pool, std::string_view path, std::uint64_t time);

// Releases the whole blocks an extent owns.
void release_extent(Pool& pool, const Extent& extent);

// The POSIX metadata of an entry made without any (Create on a pool that
// keeps POSIX metadata): folders 0755, others 0644 less the write bits
// when read-only, owned by user and group 0.
PosixMetadata default_posix_metadata(EntryKind kind, std::uint32_t attributes);

// Write (code 2), every version; the cursor is past the code byte.
void apply_write(Pool& pool, PayloadCursor& cursor);

// Codes 9 to 12 (POSIX metadata); the cursor is past the code byte.
void apply_make_node(Pool& pool, PayloadCursor& cursor);
void apply_set_ownership(Pool& pool, PayloadCursor& cursor);
void apply_set_xattr(Pool& pool, PayloadCursor& cursor);
void apply_remove_xattr(Pool& pool, PayloadCursor& cursor);

}  // namespace teskar
