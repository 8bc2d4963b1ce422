#pragma once
// Which format version a pool's members carry, read from a header copy of
// the first member before the pool is opened, so that the scrub opens it
// with the open of its version.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace teskar::scrub_tool {

// The version (1 to 6) of the first valid header copy of `member`, or
// nothing when neither copy is a valid header of any version or the file
// cannot be read (the open then reports why). Takes no lock.
std::optional<std::uint32_t> member_format_version(const std::filesystem::path& member);

}  // namespace teskar::scrub_tool
