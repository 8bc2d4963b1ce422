#include "tools/ctl/drive_letter.h"

#include "lib/core/error.h"

namespace teskar::ctl {

char parse_drive_letter(const std::string& argument) {
  if (argument.size() == 2 && argument[1] == ':') {
    const char c = argument[0];
    if (c >= 'A' && c <= 'Z') return c;
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  }
  throw Error(ErrorCode::InvalidName, "drive must be a letter such as V:");
}

}  // namespace teskar::ctl
