/*
 * Parses the kernel's "M:m" text into a DeviceNumber. One trailing line feed is dropped, the text
 * is split at its first colon, and each side must be a whole decimal number.
 */
#include "platform/base/device_number.h"

#include <charconv>

namespace teskar::platform {
namespace {

// Reads a decimal number that fills `text` exactly.
std::optional<std::uint32_t> whole_number(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign and reports values past 32 bits as out of range. The stop check
  // refuses text after the digits. So "8:1x", "8:" and "8:1:2" all give nothing.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<DeviceNumber> parse_device_number(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = whole_number(text.substr(0, colon));
  const auto minor = whole_number(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return DeviceNumber{*major, *minor};
}

}  // namespace teskar::platform
