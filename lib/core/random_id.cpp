/*
 * Draws pool and member identities from the platform's random source.
 */
#include "lib/core/random_id.h"

#include "platform/base/random.h"

namespace teskar {

Identity make_random_id() {
  Identity id{};
  for (auto& byte : id) byte = static_cast<std::uint8_t>(platform::random_u32() & 0xFF);
  return id;
}

PoolManifest draw_manifest(const std::vector<std::uint64_t>& member_sizes) {
  PoolManifest manifest;
  auto taken = [&](const Identity& candidate) {
    for (const ManifestEntry& e : manifest) {
      if (e.identity == candidate) return true;
    }
    return false;
  };
  for (const std::uint64_t size : member_sizes) {
    // Each candidate is compared with every identity already in the manifest and redrawn on a
    // match, so identities are distinct within one pool.
    Identity id = make_random_id();
    while (taken(id)) id = make_random_id();
    manifest.push_back({id, size});
  }
  return manifest;
}

}  // namespace teskar
