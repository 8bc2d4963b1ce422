#pragma once
// GUIDs as raw members name partitions and disks: parsed from text in the
// 8-4-4-4-12 form (optionally in braces, hexadecimal digits in either case),
// printed as 36 upper-case characters without braces, and converted to and
// from the byte order of GPT entries (first three fields little-endian).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/disks/gpt.h"

namespace teskar {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  bool operator==(const Guid&) const = default;
};

// Throws Error(Unsupported, "invalid GUID") for anything but 36 characters
// 8-4-4-4-12 or the same inside braces.
Guid parse_guid(std::string_view text);

// 36 upper-case characters, 8-4-4-4-12, no braces.
std::string format_guid(const Guid& guid);

platform::GuidBytes guid_bytes(const Guid& guid);
Guid guid_from_bytes(const platform::GuidBytes& bytes);

}  // namespace teskar
