#pragma once
// Who runs this program, as file systems that keep Linux owners name it.

#include <cstdint>

namespace teskar::platform {

struct UserIds {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
};

// The real user and group IDs of this process (Windows: 0 and 0, which
// Linux reads as root).
UserIds current_user_ids();

}  // namespace teskar::platform
