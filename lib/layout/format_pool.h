#pragma once
// Creating a new pool of version 4 to 7 from new image files.
//
// Everything is validated before any file is created. The images are then
// created at their full (sparse) length, each journal epoch's first block is
// prepared (journal_start_block), the first checkpoint goes into slot 0, and the member headers come
// last: an interrupted format never leaves a member that opens as part of a
// pool. A format that fails after creating images removes the images it
// created (and nothing else), so that the same command can be retried.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace teskar {

struct MemberSpec {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// What a version 7 pool is made with (other versions take the defaults).
struct FormatOptions {
  std::uint64_t features = 0;  // header_format feature bits
  // With POSIX metadata: the owner and group of the root folder, mode 0755.
  std::uint32_t root_owner = 0;
  std::uint32_t root_group = 0;
};

// Member i of the pool is specs[i]. Version 3 is formatted by
// format_v3_images (legacy_format.h), with its own messages.
// Throws Error(Unsupported) with "unsupported v4-v6 image geometry", "v4-v6
// image capacity exceeds range", "v4 format requires new image paths" or "v4
// image paths must be distinct" before creating anything; afterwards the
// device and checkpoint writers' failures. Feature bits other than version
// 7's known ones: Error(Unsupported, "unsupported pool features").
void format_pool(std::uint32_t version, const std::vector<MemberSpec>& specs, const FormatOptions& options = {});

// Every member of `size` bytes.
void format_pool(std::uint32_t version, const std::vector<std::filesystem::path>& paths, std::uint64_t size,
                 const FormatOptions& options = {});

}  // namespace teskar
