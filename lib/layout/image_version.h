#pragma once
// Which format version a member image carries, read from its header copies
// before any open, so that a tool can choose the open of that version.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace teskar {

// The version (1 to 7) of the first valid header copy of the image at
// `path`, or nothing when neither copy is a valid header of any version or
// the file cannot be read (the open that follows says why). Takes no lock
// and changes nothing.
std::optional<std::uint32_t> image_format_version(const std::filesystem::path& path);

}  // namespace teskar
