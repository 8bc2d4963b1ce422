#include "lib/raw/page_file_entry.h"

#include "lib/core/error.h"

namespace teskar {

std::optional<char> page_file_drive(std::string_view entry, bool skip_system_choice) {
  for (std::size_t at = 0; at + 2 < entry.size(); ++at) {
    if (entry[at + 1] != ':' || entry[at + 2] != '\\') continue;
    const char c = entry[at];
    if (c == '?' && skip_system_choice) return std::nullopt;
    if (c >= 'A' && c <= 'Z') return c;
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  }
  throw Error(ErrorCode::IoFailure, "cannot resolve Windows page-file location");
}

}  // namespace teskar
