/*
 * Turns teskarctl's drive argument into an upper-case letter, or into a MountTarget that holds
 * either an absolute folder or a letter with its drive folder.
 */
#include "tools/ctl/drive_letter.h"

#include "lib/core/error.h"
#include "platform/session/drive_table.h"

namespace teskar::ctl {

char parse_drive_letter(const std::string& argument) {
  if (argument.size() == 2 && argument[1] == ':') {
    const char c = argument[0];
    if (c >= 'A' && c <= 'Z') return c;
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  }
  throw Error(ErrorCode::InvalidName, "drive must be a letter such as V:");
}

MountTarget parse_mount_target(const std::string& argument) {
  // Only a leading '/' marks a folder. Its folder and text are the argument unchanged, with no
  // check that it exists.
  if (!argument.empty() && argument[0] == '/') return {std::nullopt, argument, argument};
  const char letter = parse_drive_letter(argument);
  return {letter, platform::drive_folder(letter), std::string(1, letter) + ":"};
}

}  // namespace teskar::ctl
