#pragma once
// The drive argument of teskarctl's mount commands.

#include <filesystem>
#include <optional>
#include <string>

namespace teskar::ctl {

// The upper-case letter of `argument`, which must be exactly a letter A to Z
// or a to z followed by a colon ("v:" gives 'V'). Throws
// Error(InvalidName, "drive must be a letter such as V:") otherwise.
char parse_drive_letter(const std::string& argument);

// Where a mount command points: a drive letter, or an absolute folder.
struct MountTarget {
  std::optional<char> letter;    // upper case, for a drive letter
  std::filesystem::path folder;  // the folder mounted on
  std::string text;              // "L:", or the folder as given
};

// The target `argument` names: an absolute folder when it begins with '/',
// else a drive letter as parse_drive_letter takes it (and throws for).
MountTarget parse_mount_target(const std::string& argument);

}  // namespace teskar::ctl
