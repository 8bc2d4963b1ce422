#pragma once
// An identity (pool ID, member identity) as people and reports see it: 32
// lower-case hexadecimal digits, first byte first.

#include <cstdint>
#include <string>

#include "lib/core/coding.h"

namespace teskar {

inline std::string hex_identity(const Identity& identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * identity.size());
  for (const std::uint8_t byte : identity) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace teskar
