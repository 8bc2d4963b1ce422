#pragma once
// How the FUSE host translates between what Linux programs see and what the
// callbacks exchange: error numbers, file status, names and times.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fsp/records.h"
#include "platform/fsp/status.h"

namespace teskar::fsp {

// The positive error number for a failed status (EIO for one without a
// closer match).
int errno_for_status(NtStatus status);

// The WinFsp-style name of the FUSE path `path` ("/a/b" -> "\a\b", "/" ->
// "\"). Nothing when the path is not UTF-8 or holds a backslash, which would
// read as a separator.
std::optional<std::u16string> name_for_path(std::string_view path);

// Whether the FUSE path `path` names something longer than the pool's names
// may be: a component over 255 bytes, or over 1024 bytes after the leading
// slash.
bool exceeds_name_limits(std::string_view path);

// The FUSE path of `name` inside the folder with FUSE path `folder`.
std::string child_path(std::string_view folder, std::string_view name);

timespec filetime_to_timespec(std::uint64_t filetime);

// The FILETIME of a time a program set. UTIME_OMIT gives 0 (no change),
// UTIME_NOW `now`; nothing for a nanosecond count out of its range. A time
// the pool cannot store is clamped to the nearest it can, as Linux file
// systems do: one unit after 1601-01-01, or the largest FILETIME.
std::optional<std::uint64_t> filetime_from_timespec(const timespec& time, std::uint64_t now);

// Whose files these are, and how they are stored.
struct StatDefaults {
  uid_t owner = 0;
  gid_t group = 0;
  blksize_t block_size = 0;  // what programs size their buffers by
};

// The file type (S_IFREG, S_IFDIR, S_IFLNK...) of `info`: its reparse tag
// names the special kinds, its attributes a folder.
mode_t file_type_of(const FileInfo& info);

// The reparse tag of file type `type` (0 for a file or a folder).
std::uint32_t reparse_tag_for_type(mode_t type);

// With `info.posix` known: its permissions, owner, group and device.
// Otherwise a directory and a file are both mode 0755 (the pool keeps no
// permissions, so programs and scripts on it can run), the read-only
// attribute clears the write bits, and `defaults` own them. st_ino is `inode`; a file has one link, a folder two (its
// callers add its subfolders). st_blocks counts `allocated` bytes in 512-byte
// units. The four times map to access, modification and change times
// (struct stat has no birth time).
void fill_stat(const FileInfo& info, std::uint64_t allocated, std::uint64_t inode, const StatDefaults& defaults,
               struct stat& st);

}  // namespace teskar::fsp
