#pragma once
// Drive letters. This system has none, so a drive table stands in for them:
// one folder, the drive root, in which drive letter L is the folder named L
// (upper case). The root is TESKAR_DRIVE_ROOT when set, else
// $XDG_RUNTIME_DIR/teskar, else /tmp/teskar-<uid>; it is created with
// owner-only permissions when missing. Tests point TESKAR_DRIVE_ROOT at a
// temporary folder so that they never meet a user's drives.

#include <cstdint>
#include <filesystem>

namespace teskar::platform {

// The drive root, created (mode 0700, with any missing parents) when it does
// not exist yet. A root that cannot be created is still returned: the queries
// below then find no drives, and files in it fail to open. Throws
// std::runtime_error for a root that is a link, belongs to another user, or
// that others may write to: mounts made under it could be redirected.
std::filesystem::path drive_root();

// The folder of drive `letter` (an upper-case 'A' to 'Z'): the stand-in for
// "L:\". Nothing is created.
std::filesystem::path drive_folder(char letter);

// Bit k is set when the folder of the letter 'A' + k exists (the stand-in for
// the set of logical drives).
std::uint32_t logical_drives();

// What a drive letter is used for, as far as mounting on it is concerned.
enum class DriveType {
  NoRootDir,  // nothing is mounted on the letter's folder (or only a dead teskar mount): the letter is free
  Mounted,    // a file system is mounted on the letter's folder
  Unknown,    // the system's mount table could not be read
};

// Whether anything is mounted on the folder of drive `letter`.
DriveType drive_type(char letter);

}  // namespace teskar::platform
