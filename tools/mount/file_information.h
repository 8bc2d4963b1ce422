#pragma once
// What the callbacks report about files: the file-information record of an
// open file or a listed entry, and where an open file currently is.
// Every function here is called with the context's mutex held.

#include <optional>
#include <string>

#include "lib/files/file_entry.h"
#include "platform/fsp/records.h"
#include "platform/fsp/status.h"
#include "tools/mount/mount_context.h"

namespace teskar::mount {

// The record for an entry the library listed or looked up: v6 from the
// entry (the file ID as index number); other pools normal attributes and
// the mount time.
fsp::FileInfo file_info_for_entry(const MountContext& context, const FileInfo& entry);

// The reparse tag that shows an entry of `kind` (WSL's tags for symbolic
// links and special files), 0 for files and folders; and back, nothing for
// a tag of no kind.
std::uint32_t reparse_tag_of(EntryKind kind);
std::optional<EntryKind> kind_for_reparse_tag(std::uint32_t reparse_tag);

// The file-information routine: kStatusDeletePending for a deleted handle,
// else fills `out` from the handle's current entry. Throws the library's
// Error (not found when the entry has gone).
fsp::NtStatus fill_file_info(const MountContext& context, const OpenFile& file, fsp::FileInfo& out);

// The handle's current library path: looked up by file ID in v6 (so it
// follows renames), the stored path otherwise; the empty path for the root.
std::string current_path(const MountContext& context, const OpenFile& file);

// Whether the handle is on a directory: the root, or in v6 an entry of the
// directory kind.
bool is_directory(const MountContext& context, const OpenFile& file);

}  // namespace teskar::mount
