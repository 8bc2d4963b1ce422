/*
 * Looks up each path's identity once. It then answers, for one index, which earlier entry names
 * the same file, by a linear scan.
 */
#include "platform/files/file_identity.h"

namespace teskar::platform {

std::vector<std::optional<FileIdentity>> file_identities(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::optional<FileIdentity>> identities;
  for (const auto& path : paths) identities.push_back(file_identity(path));
  return identities;
}

std::optional<std::size_t> earlier_same_file(const std::vector<std::optional<FileIdentity>>& identities,
                                             std::size_t i) {
  // Returns early because two unreachable entries would otherwise match each other.
  if (!identities[i]) return std::nullopt;
  for (std::size_t j = 0; j < i; ++j) {
    if (identities[j] == identities[i]) return j;
  }
  return std::nullopt;
}

}  // namespace teskar::platform
