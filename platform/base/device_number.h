#pragma once
// The number the kernel gives a block device (major and minor), the same
// value in sysfs ("M:m"), in the mount table and in a device node.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teskar::platform {

struct DeviceNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  auto operator<=>(const DeviceNumber&) const = default;

  // "M:m" in decimal, as sysfs and the mount table write it.
  std::string text() const { return std::to_string(major) + ":" + std::to_string(minor); }
};

// Reads "M:m" (decimal, nothing else around it but one optional line feed).
std::optional<DeviceNumber> parse_device_number(std::string_view text);

}  // namespace teskar::platform
