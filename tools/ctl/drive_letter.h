#pragma once
// The drive argument of teskarctl's mount commands.

#include <string>

namespace teskar::ctl {

// The upper-case letter of `argument`, which must be exactly a letter A to Z
// or a to z followed by a colon ("v:" gives 'V'). Throws
// Error(InvalidName, "drive must be a letter such as V:") otherwise.
char parse_drive_letter(const std::string& argument);

}  // namespace teskar::ctl
