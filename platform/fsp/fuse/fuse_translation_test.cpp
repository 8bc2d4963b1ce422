/*
 * Checks the translation functions against worked values. It covers every status the table maps
 * plus one that falls back, path conversion and rejection, and FILETIME and timespec conversion
 * around the Unix epoch and at both clamping ends. It also covers modes and link counts with and
 * without Linux metadata, block counts taken from the allocated bytes rather than the size, and
 * the pool's name length limits. Each test builds its inputs directly.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fsp/fuse/fuse_translation_linux.h"

namespace teskar::fsp {
namespace {

constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;

TEST(FuseTranslation, StatusesBecomeErrorNumbers) {
  const std::pair<NtStatus, int> cases[] = {
      {kStatusObjectNameNotFound, ENOENT},
      {kStatusDeletePending, ENOENT},
      {kStatusObjectNameCollision, EEXIST},
      {kStatusDiskFull, ENOSPC},
      {kStatusObjectNameInvalid, EINVAL},
      {kStatusObjectPathSyntaxBad, EINVAL},
      {kStatusFileCorruptError, EIO},
      {kStatusIoDeviceError, EIO},
      {kStatusUnsuccessful, EIO},
      {kStatusMediaWriteProtected, EROFS},
      {kStatusAccessDenied, EACCES},
      {kStatusCannotDelete, EPERM},
      {kStatusInvalidParameter, EINVAL},
      {kStatusNotSupported, EOPNOTSUPP},
      {kStatusFileIsADirectory, EISDIR},
      {kStatusNotADirectory, ENOTDIR},
      {kStatusDirectoryNotEmpty, ENOTEMPTY},
      {kStatusInsufficientResources, ENOMEM},
      {kStatusBufferOverflow, ERANGE},
      {kStatusEndOfFile, EIO},
  };
  // kStatusEndOfFile is not in the table, so its row checks the EIO fallback. A failure prints the
  // status in hex.
  for (const auto& [status, error] : cases) EXPECT_EQ(errno_for_status(status), error) << std::hex << status;
}

TEST(FuseTranslation, PathsBecomeBackslashNames) {
  EXPECT_EQ(name_for_path("/"), u"\\");
  EXPECT_EQ(name_for_path("/a/b c.txt"), u"\\a\\b c.txt");
  EXPECT_EQ(name_for_path("/caf\xC3\xA9"), u"\\caf\u00E9");
  EXPECT_EQ(name_for_path("/a\\b"), std::nullopt);  // would read as two components
  // A lone 0xFF byte is not valid UTF-8, so no name results.
  EXPECT_EQ(name_for_path("/bad\xFF"), std::nullopt);
  EXPECT_EQ(child_path("/", "x"), "/x");
  EXPECT_EQ(child_path("/d", "x"), "/d/x");
}

TEST(FuseTranslation, FiletimesAndTimespecsMeetAtTheUnixEpoch) {
  const timespec epoch = filetime_to_timespec(kUnixEpoch);
  EXPECT_EQ(epoch.tv_sec, 0);
  EXPECT_EQ(epoch.tv_nsec, 0);
  // 15 seconds plus 7 units of 100 ns gives tv_sec 15 and tv_nsec 700.
  const timespec later = filetime_to_timespec(kUnixEpoch + 15 * 10000000ULL + 7);
  EXPECT_EQ(later.tv_sec, 15);
  EXPECT_EQ(later.tv_nsec, 700);
  const timespec before = filetime_to_timespec(kUnixEpoch - 3);  // 300 ns before 1970
  EXPECT_EQ(before.tv_sec, -1);
  EXPECT_EQ(before.tv_nsec, 999999700);
  // The two conversions invert each other, before the epoch too.
  EXPECT_EQ(filetime_from_timespec(later, 0), kUnixEpoch + 15 * 10000000ULL + 7);
  EXPECT_EQ(filetime_from_timespec(before, 0), kUnixEpoch - 3);
}

TEST(FuseTranslation, SpecialInvalidAndClampedTimes) {
  EXPECT_EQ(filetime_from_timespec({5, UTIME_OMIT}, 99), 0u);
  EXPECT_EQ(filetime_from_timespec({5, UTIME_NOW}, 99), 99u);
  // tv_nsec must lie in [0, 1000000000). Anything else is refused, not clamped.
  EXPECT_EQ(filetime_from_timespec({0, 1000000000L}, 99), std::nullopt);
  EXPECT_EQ(filetime_from_timespec({0, -1}, 99), std::nullopt);
  // Times the pool cannot store become the nearest it can: never 0, which
  // would mean "no change".
  EXPECT_EQ(filetime_from_timespec({-11644473600LL, 0}, 99), 1u);  // 1601-01-01 itself
  // One second before the FILETIME origin, and INT64_MIN far before it, clamp to the earliest
  // storable unit. The largest time clamps to UINT64_MAX.
  EXPECT_EQ(filetime_from_timespec({-11644473601LL, 0}, 99), 1u);
  EXPECT_EQ(filetime_from_timespec({INT64_MIN, 0}, 99), 1u);
  EXPECT_EQ(filetime_from_timespec({INT64_MAX, 999999999L}, 99), UINT64_MAX);
}

TEST(FuseTranslation, AttributesBecomeModes) {
  // fill_stat copies this owner, group and block size when the file has no Linux metadata.
  const StatDefaults defaults{1000, 100, 1048576};
  struct Case {
    std::uint32_t attributes;
    mode_t mode;
  };
  // Without Linux metadata every mode starts at 0755: 0x01 clears the write bits, 0x10 makes a
  // folder, and 0x80 and 0x20 change nothing.
  const Case cases[] = {{0x80, S_IFREG | 0755},
                        {0x01, S_IFREG | 0555},
                        {0x20, S_IFREG | 0755},
                        {0x10, S_IFDIR | 0755},
                        {0x11, S_IFDIR | 0555}};
  for (const Case& c : cases) {
    FileInfo info;
    info.file_attributes = c.attributes;
    info.file_size = 5000;
    info.allocation_size = 8192;
    info.index_number = 42;
    info.last_write_time = kUnixEpoch + 10000000ULL;
    struct stat st;
    // The allocation size is passed as the allocated bytes, so st_blocks is 8192 / 512 = 16.
    fill_stat(info, info.allocation_size, 42, defaults, st);
    EXPECT_EQ(st.st_mode, c.mode) << c.attributes;
    EXPECT_EQ(st.st_ino, 42u);
    EXPECT_EQ(st.st_nlink, (c.attributes & 0x10) != 0 ? 2u : 1u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_EQ(st.st_blocks, 16);
    EXPECT_EQ(st.st_blksize, 1048576);
    // One FILETIME second after the epoch reads as tv_sec 1.
    EXPECT_EQ(st.st_mtim.tv_sec, 1);
  }
}

// A file system that keeps Linux metadata gives the mode, owners and device
// itself; the type comes from the reparse tag, and a symbolic link's size is
// its target's length.
TEST(FuseTranslation, LinuxMetadataBecomesTheStatus) {
  const StatDefaults defaults{1000, 100, 4096};
  struct Case {
    std::uint32_t reparse_tag;
    std::uint32_t attributes;
    mode_t mode;
    off_t size;
  };
  // The block device with attribute 0x01 still gets 04751, because with Linux metadata the
  // read-only attribute leaves the mode alone. Only the symbolic link takes its size from the link
  // length.
  const Case cases[] = {{0, 0x80, S_IFREG | 04751, 5000},
                        {0, 0x10, S_IFDIR | 04751, 5000},
                        {kReparseTagSymbolicLink, 0x80, S_IFLNK | 04751, 12},
                        {kReparseTagFifo, 0x80, S_IFIFO | 04751, 5000},
                        {kReparseTagSocket, 0x80, S_IFSOCK | 04751, 5000},
                        {kReparseTagCharacterDevice, 0x80, S_IFCHR | 04751, 5000},
                        {kReparseTagBlockDevice, 0x01, S_IFBLK | 04751, 5000}};
  for (const Case& c : cases) {
    FileInfo info;
    info.reparse_tag = c.reparse_tag;
    info.file_attributes = c.attributes;
    info.file_size = 5000;
    // As the assertions read it: permissions 04751, owner 7, group 8, device 0x0801 and a link
    // target 12 bytes long.
    info.posix = {true, 04751, 7, 8, 0x0801, 12};
    struct stat st;
    fill_stat(info, 0, 42, defaults, st);
    EXPECT_EQ(st.st_mode, c.mode) << c.reparse_tag;
    EXPECT_EQ(st.st_uid, 7u);
    EXPECT_EQ(st.st_gid, 8u);
    EXPECT_EQ(st.st_rdev, 0x0801u);
    EXPECT_EQ(st.st_size, c.size);
    // The reverse mapping ignores the permission bits and gives 0 for a file or folder.
    EXPECT_EQ(reparse_tag_for_type(c.mode), c.reparse_tag);
  }
}

TEST(FuseTranslation, BlocksCountWhatTheDataOccupiesNotTheSize) {
  FileInfo sparse;
  sparse.file_size = 1ULL << 30;
  sparse.allocation_size = 1ULL << 30;
  struct stat st;
  // A 1 GiB file with 4096 allocated bytes reports 8 blocks, whatever allocation_size says.
  fill_stat(sparse, 4096, 7, StatDefaults{}, st);
  EXPECT_EQ(st.st_size, 1LL << 30);
  EXPECT_EQ(st.st_blocks, 8);
  fill_stat(sparse, 1, 7, StatDefaults{}, st);
  // One byte still takes a whole block.
  EXPECT_EQ(st.st_blocks, 1);
}

TEST(FuseTranslation, NamesBeyondThePoolLimitsAreTooLong) {
  const std::string longest(255, 'n');
  std::string deep_path;
  // Five components of 250 bytes, each after a slash. Every component fits, so only the total
  // length decides below.
  for (char c : {'d', 'e', 'f', 'g', 'h'}) deep_path += "/" + std::string(250, c);
  struct Case {
    std::string path;
    bool too_long;
  };
  // The leading slash plus 1024 bytes is the longest path allowed, and one byte more is too long.
  // A 256-byte component fails anywhere in the path.
  const Case cases[] = {
      {"/", false},
      {"/" + longest, false},
      {"/" + longest + "n", true},
      {"/d/" + longest + "n/x", true},
      {deep_path.substr(0, 1025), false},  // 1024 bytes after the slash
      {deep_path.substr(0, 1026), true},
  };
  for (const Case& c : cases) EXPECT_EQ(exceeds_name_limits(c.path), c.too_long) << c.path.size();
}

}  // namespace
}  // namespace teskar::fsp
