/*
 * Opens the image read-only without a lock, reads header copy 0 and then copy 1, and returns the
 * first version from 1 to 7 that either copy checks valid for. A failed open, or a failed or short
 * read, returns nothing at once.
 */
#include "lib/layout/image_version.h"

#include "lib/core/coding.h"
#include "lib/layout/geometry.h"
#include "lib/layout/member_header.h"
#include "platform/files/file.h"

namespace teskar {

std::optional<std::uint32_t> image_format_version(const std::filesystem::path& path) {
  platform::File file;
  if (!platform::File::open(path, platform::OpenMode::UnlockedReadOnly, file).ok()) return std::nullopt;
  Bytes copy(kHeaderCopySize);
  for (std::uint64_t offset : {std::uint64_t{0}, kHeaderCopySize}) {
    const platform::Transfer t = file.read_at(offset, copy);
    if (t.error != 0 || t.done != copy.size()) return std::nullopt;
    for (std::uint32_t version = 1; version <= 7; ++version) {
      if (check_header_copy(copy, geometry_for_version(version))) return version;
    }
  }
  return std::nullopt;
}

}  // namespace teskar
