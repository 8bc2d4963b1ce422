/*
 * Converts between UTF-8 and UTF-16 strictly: any malformed input yields nothing rather than
 * replacement characters. next_code_point decodes one UTF-8 sequence at a time and refuses bad
 * lead bytes, missing continuation bytes, overlong forms, surrogates and values past U+10FFFF.
 * Code points above U+FFFF become surrogate pairs. The reverse direction joins each pair back into
 * one code point and writes it with append_utf8.
 */
#include "platform/base/unicode.h"

#include <cstdint>

namespace teskar::platform {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The length of the sequence that `lead` starts and the smallest value it
// may encode; length 0 for a byte that cannot start one.
struct Lead {
  std::size_t length;
  char32_t minimum;
  char32_t bits;
};

Lead decode_lead(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, lead};
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads from 0xF5 up would exceed
  // U+10FFFF. So they, like stray continuation bytes, get length 0.
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, static_cast<char32_t>(lead & 0x1F)};
  if (lead >= 0xE0 && lead <= 0xEF) return {3, 0x800, static_cast<char32_t>(lead & 0x0F)};
  if (lead >= 0xF0 && lead <= 0xF4) return {4, 0x10000, static_cast<char32_t>(lead & 0x07)};
  return {0, 0, 0};
}

// Decodes the character at `text[at]`, advancing `at`; nothing when the
// bytes there are not a valid UTF-8 sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const Lead lead = decode_lead(static_cast<std::uint8_t>(text[at]));
  // The only caller loops while `at` is below the size, so the difference cannot wrap. A sequence
  // cut off by the end of the text fails here.
  if (lead.length == 0 || text.size() - at < lead.length) return std::nullopt;
  char32_t value = lead.bits;
  for (std::size_t k = 1; k < lead.length; ++k) {
    const auto byte = static_cast<std::uint8_t>(text[at + k]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and is refused as overlong. ED A0 80 gives 0xD800, a
  // surrogate. F4 90 80 80 gives 0x110000, which is too large.
  if (value < lead.minimum || is_surrogate(value) || value > kMaxCodePoint) return std::nullopt;
  at += lead.length;
  return value;
}

// Every caller passes at most 0x10FFFF, so the four-byte branch fits.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // A UTF-8 text never needs more UTF-16 units than it has bytes, so this reserve is enough.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::optional<char32_t> c = next_code_point(text, at);
    if (!c) return std::nullopt;
    if (*c < 0x10000) {
      out += static_cast<char16_t>(*c);
    } else {
      // For example, U+1F600 gives v = 0xF600, the high unit 0xD800+0x3D = 0xD83D and the low unit
      // 0xDC00+0x200 = 0xDE00.
      const char32_t v = *c - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    char32_t c = text[k];
    if (is_high_surrogate(c)) {
      // A high surrogate must be followed by a low one. A high one at the end, or any low one met
      // on its own, makes the whole text invalid.
      if (k + 1 == text.size() || !is_low_surrogate(text[k + 1])) return std::nullopt;
      // The ++k consumes the low unit, so the loop does not visit it again.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++k] - 0xDC00);
    } else if (is_low_surrogate(c)) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace teskar::platform
