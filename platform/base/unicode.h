#pragma once
// Strict conversions between UTF-8 and UTF-16: the stand-ins for
// MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS) and
// WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS). Neither replaces a bad
// sequence: a text that does not convert exactly gives nothing.

#include <optional>
#include <string>
#include <string_view>

namespace teskar::platform {

// Nothing when `text` holds a byte that cannot start or continue a sequence,
// a sequence cut short, an overlong form, a surrogate or a value above
// U+10FFFF.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Nothing when `text` holds a surrogate that is not part of a pair.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace teskar::platform
