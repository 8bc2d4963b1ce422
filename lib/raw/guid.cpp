#include "lib/raw/guid.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "lib/core/error.h"

namespace teskar {
namespace {

constexpr std::size_t guid_text_length = 36;
constexpr std::size_t dash_positions[] = {8, 13, 18, 23};

[[noreturn]] void invalid() { throw Error(ErrorCode::Unsupported, "invalid GUID"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text without its dashes: 32 hexadecimal digits, checked.
std::string digits_of(std::string_view text) {
  if (text.size() == guid_text_length + 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, guid_text_length);
  }
  if (text.size() != guid_text_length) invalid();
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = std::find(std::begin(dash_positions), std::end(dash_positions), i) != std::end(dash_positions);
    if (dash_place != (text[i] == '-')) invalid();
    if (dash_place) continue;
    if (hex_value(text[i]) < 0) invalid();
    digits += text[i];
  }
  return digits;
}

std::uint64_t value_of(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) value = value << 4 | static_cast<std::uint64_t>(hex_value(c));
  return value;
}

}  // namespace

Guid parse_guid(std::string_view text) {
  const std::string digits = digits_of(text);
  Guid guid;
  guid.data1 = static_cast<std::uint32_t>(value_of(std::string_view(digits).substr(0, 8)));
  guid.data2 = static_cast<std::uint16_t>(value_of(std::string_view(digits).substr(8, 4)));
  guid.data3 = static_cast<std::uint16_t>(value_of(std::string_view(digits).substr(12, 4)));
  for (std::size_t i = 0; i < guid.data4.size(); ++i) {
    guid.data4[i] = static_cast<std::uint8_t>(value_of(std::string_view(digits).substr(16 + 2 * i, 2)));
  }
  return guid;
}

std::string format_guid(const Guid& guid) {
  char text[guid_text_length + 1];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1, guid.data2,
                guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return text;
}

platform::GuidBytes guid_bytes(const Guid& guid) {
  platform::GuidBytes bytes{};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(guid.data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<std::uint8_t>(guid.data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<std::uint8_t>(guid.data3 >> (8 * i));
  std::copy(guid.data4.begin(), guid.data4.end(), bytes.begin() + 8);
  return bytes;
}

Guid guid_from_bytes(const platform::GuidBytes& bytes) {
  Guid guid;
  for (int i = 3; i >= 0; --i) guid.data1 = guid.data1 << 8 | bytes[i];
  guid.data2 = static_cast<std::uint16_t>(bytes[5] << 8 | bytes[4]);
  guid.data3 = static_cast<std::uint16_t>(bytes[7] << 8 | bytes[6]);
  std::copy(bytes.begin() + 8, bytes.end(), guid.data4.begin());
  return guid;
}

}  // namespace teskar
