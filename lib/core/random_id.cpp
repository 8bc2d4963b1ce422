#include "lib/core/random_id.h"

#include "platform/random.h"

namespace teskar {

Identity make_random_id() {
  Identity id{};
  for (auto& byte : id) byte = static_cast<std::uint8_t>(platform::random_u32() & 0xFF);
  return id;
}

}  // namespace teskar
