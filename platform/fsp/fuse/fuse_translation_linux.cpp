/*
 * Converts between the callbacks' WinFsp-style values and what Linux programs see through FUSE.
 * Statuses become error numbers by table lookup, paths become backslash names and are checked
 * against the pool's length limits, and FILETIMEs and timespecs convert both ways with clamping.
 * File status is filled from a FileInfo whose reparse tag picks the special file types. The
 * functions keep no state, and the two tables are the only shared data.
 */
#include "platform/fsp/fuse/fuse_translation_linux.h"

#include <cerrno>
#include <cstring>

#include "platform/base/unicode.h"

namespace teskar::fsp {
namespace {

// FILETIME counts 100-ns units, and this is that count at the Unix epoch, so subtracting it gives
// units since 1970.
constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;
constexpr std::uint64_t kFiletimeUnitsPerSecond = 10000000ULL;
constexpr std::uint64_t kNanosecondsPerUnit = 100;
constexpr std::size_t kMaxComponentBytes = 255;
constexpr std::size_t kMaxPathBytes = 1024;

struct StatusErrno {
  NtStatus status;
  int error;
};

// Searched linearly, and the first match wins. Several statuses share one error number, and any
// status not listed falls back to EIO.
constexpr StatusErrno kErrnoTable[] = {
    {kStatusObjectNameNotFound, ENOENT}, {kStatusDeletePending, ENOENT},        {kStatusObjectNameCollision, EEXIST},
    {kStatusDiskFull, ENOSPC},           {kStatusObjectNameInvalid, EINVAL},    {kStatusObjectPathSyntaxBad, EINVAL},
    {kStatusFileCorruptError, EIO},      {kStatusIoDeviceError, EIO},           {kStatusUnsuccessful, EIO},
    {kStatusMediaWriteProtected, EROFS}, {kStatusAccessDenied, EACCES},         {kStatusCannotDelete, EPERM},
    {kStatusInvalidParameter, EINVAL},   {kStatusNotSupported, EOPNOTSUPP},     {kStatusFileIsADirectory, EISDIR},
    {kStatusNotADirectory, ENOTDIR},     {kStatusDirectoryNotEmpty, ENOTEMPTY}, {kStatusInsufficientResources, ENOMEM},
    {kStatusBufferOverflow, ERANGE},     {kStatusNonexistentEaEntry, ENODATA},  {kStatusNameTooLong, ENAMETOOLONG},
};

}  // namespace

int errno_for_status(NtStatus status) {
  for (const StatusErrno& row : kErrnoTable) {
    if (row.status == status) return row.error;
  }
  return EIO;
}

std::optional<std::u16string> name_for_path(std::string_view path) {
  // Checked before conversion, because a backslash inside a Linux name would split into two
  // components once slashes become backslashes.
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  std::optional<std::u16string> name = platform::utf8_to_utf16(path);
  if (!name) return std::nullopt;
  for (char16_t& unit : *name) {
    if (unit == u'/') unit = u'\\';
  }
  // A path that converts to nothing names the root, as "/" does.
  if (name->empty()) *name = u"\\";
  return name;
}

bool exceeds_name_limits(std::string_view path) {
  // Only one leading slash is dropped, so "/" plus 1024 bytes passes and "/" plus 1025 bytes
  // fails.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.size() > kMaxPathBytes) return true;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    if (path.substr(0, end).size() > kMaxComponentBytes) return true;
    // With no slash left, the rest is the last component and the loop ends. Empty components from
    // doubled slashes count as 0 bytes.
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
  }
  return false;
}

std::string child_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // Avoids a doubled slash: ("/", "x") gives "/x" and ("/d", "x") gives "/d/x".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

timespec filetime_to_timespec(std::uint64_t filetime) {
  timespec time{};
  if (filetime >= kUnixEpochAsFiletime) {
    const std::uint64_t units = filetime - kUnixEpochAsFiletime;
    time.tv_sec = static_cast<time_t>(units / kFiletimeUnitsPerSecond);
    time.tv_nsec = static_cast<long>(units % kFiletimeUnitsPerSecond * kNanosecondsPerUnit);
  } else {
    const std::uint64_t units = kUnixEpochAsFiletime - filetime;
    // Before the epoch, seconds round away from zero so that tv_nsec stays non-negative. For 3
    // units before, seconds is 1, so tv_sec is -1 and tv_nsec is (10000000 - 3) * 100 = 999999700.
    const std::uint64_t seconds = (units + kFiletimeUnitsPerSecond - 1) / kFiletimeUnitsPerSecond;
    time.tv_sec = -static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>((seconds * kFiletimeUnitsPerSecond - units) * kNanosecondsPerUnit);
  }
  return time;
}

std::optional<std::uint64_t> filetime_from_timespec(const timespec& time, std::uint64_t now) {
  if (time.tv_nsec == UTIME_OMIT) return 0;
  if (time.tv_nsec == UTIME_NOW) return now;
  if (time.tv_nsec < 0 || time.tv_nsec >= 1000000000L) return std::nullopt;
  constexpr auto kEpochSeconds = static_cast<std::int64_t>(kUnixEpochAsFiletime / kFiletimeUnitsPerSecond);
  // The extra second leaves room for the sub-second units, so the sum below cannot pass
  // UINT64_MAX.
  constexpr auto kLastSeconds = static_cast<std::int64_t>(UINT64_MAX / kFiletimeUnitsPerSecond) - kEpochSeconds - 1;
  const auto seconds = static_cast<std::int64_t>(time.tv_sec);
  constexpr std::uint64_t kEarliest = 1;  // 0 means "no change"
  // Compared as signed seconds, so even INT64_MIN clamps without overflow. Exactly the FILETIME
  // origin computes to 0, which becomes 1 below.
  if (seconds < -kEpochSeconds) return kEarliest;
  if (seconds > kLastSeconds) return UINT64_MAX;
  const std::uint64_t filetime = static_cast<std::uint64_t>(seconds + kEpochSeconds) * kFiletimeUnitsPerSecond +
                                 static_cast<std::uint64_t>(time.tv_nsec) / kNanosecondsPerUnit;
  return filetime == 0 ? kEarliest : filetime;
}

namespace {

struct TypeTag {
  mode_t type;
  std::uint32_t reparse_tag;
};

constexpr TypeTag kTypeTags[] = {
    {S_IFLNK, kReparseTagSymbolicLink}, {S_IFIFO, kReparseTagFifo},
    {S_IFSOCK, kReparseTagSocket},      {S_IFCHR, kReparseTagCharacterDevice},
    {S_IFBLK, kReparseTagBlockDevice},
};

}  // namespace

mode_t file_type_of(const FileInfo& info) {
  for (const TypeTag& row : kTypeTags) {
    // The reparse tag is checked first, so a tagged entry keeps its special type even if it also
    // carries the folder attribute.
    if (row.reparse_tag == info.reparse_tag) return row.type;
  }
  return (info.file_attributes & kFileAttributeDirectory) != 0 ? S_IFDIR : S_IFREG;
}

std::uint32_t reparse_tag_for_type(mode_t type) {
  for (const TypeTag& row : kTypeTags) {
    // Masking with S_IFMT lets callers pass a full mode with its permission bits.
    if (row.type == (type & S_IFMT)) return row.reparse_tag;
  }
  return 0;
}

void fill_stat(const FileInfo& info, std::uint64_t allocated, std::uint64_t inode, const StatDefaults& defaults,
               struct stat& st) {
  // Zeroing leaves st_rdev and every field not set below at 0 when no Linux metadata is known.
  std::memset(&st, 0, sizeof st);
  const mode_t type = file_type_of(info);
  const bool directory = type == S_IFDIR;
  if (info.posix.known) {
    st.st_mode = type | static_cast<mode_t>(info.posix.permissions & 07777);
    st.st_uid = info.posix.owner;
    st.st_gid = info.posix.group;
    st.st_rdev = static_cast<dev_t>(info.posix.device);
  } else {
    st.st_mode = type | 0755;
    // Read-only turns 0755 into 0555.
    if ((info.file_attributes & kFileAttributeReadOnly) != 0) st.st_mode &= ~static_cast<mode_t>(0222);
    st.st_uid = defaults.owner;
    st.st_gid = defaults.group;
  }
  st.st_ino = inode;
  st.st_nlink = directory ? 2 : 1;
  // A symbolic link's size is its target's length.
  st.st_size = static_cast<off_t>(type == S_IFLNK ? info.posix.link_length : info.file_size);
  st.st_blksize = defaults.block_size;
  // Rounds up: 1 byte takes one block, and 4096 bytes take eight.
  st.st_blocks = static_cast<blkcnt_t>(allocated / 512 + (allocated % 512 != 0 ? 1 : 0));
  st.st_atim = filetime_to_timespec(info.last_access_time);
  st.st_mtim = filetime_to_timespec(info.last_write_time);
  st.st_ctim = filetime_to_timespec(info.change_time);
}

}  // namespace teskar::fsp
