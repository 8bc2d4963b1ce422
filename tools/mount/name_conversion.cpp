/*
 * Converts WinFsp UTF-16 names into library UTF-8 paths, refusing any component that Windows could
 * not use as a file name, and converts listed UTF-8 names back. convert_name walks the components
 * between backslashes, checks each one with is_valid_component and appends its UTF-8 form with
 * slash separators, then measures the path length after every component. Text that does not
 * convert throws std::invalid_argument; it is not returned as a status.
 */
#include "tools/mount/name_conversion.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "lib/files/path.h"
#include "platform/base/unicode.h"

namespace teskar::mount {
namespace {

constexpr std::size_t kMaxUtf16Units = 0x7FFFFFFF;
constexpr std::size_t kMaxUtf8Bytes = 0x7FFFFFFF;
constexpr std::u16string_view kForbidden = u"\"*/:<>?\\|";
constexpr std::array<std::u16string_view, 4> kDeviceNames = {u"CON", u"PRN", u"AUX", u"NUL"};

// Upper case for the letters that device names use. Only ASCII letters fold
// to the letters of CON, PRN, AUX, NUL, COM and LPT.
char16_t to_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool is_device_digit(char16_t c) {
  // The superscript digits one to three count as device digits as well, so "COM" followed by a
  // superscript one is a device name, while "COM0" is not.
  return (c >= u'1' && c <= u'9') || c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3';
}

bool is_device_name(std::u16string_view component) {
  // Only the text before the first dot is compared, so "aux.tar.gz" gives the base "AUX".
  std::u16string base(component.substr(0, component.find(u'.')));
  for (char16_t& c : base) c = to_upper(c);
  for (std::u16string_view device : kDeviceNames) {
    if (base == device) return true;
  }
  const std::u16string_view prefix = std::u16string_view(base).substr(0, 3);
  // The base must be exactly four units long: "COM10" has five and passes as an ordinary name.
  return base.size() == 4 && (prefix == u"COM" || prefix == u"LPT") && is_device_digit(base[3]);
}

bool is_valid_component(std::u16string_view component) {
  // Doubled or trailing backslashes produce empty components: "\a\\b" gives an empty second
  // component.
  if (component.empty() || component == u"." || component == u"..") return false;
  if (component.back() == u' ' || component.back() == u'.') return false;
  for (char16_t c : component) {
    // Control characters such as a tab fall below 0x20 and are refused, just like the listed
    // punctuation.
    if (c < 0x20 || kForbidden.find(c) != std::u16string_view::npos) return false;
  }
  return !is_device_name(component);
}

std::string component_to_utf8(std::u16string_view component) {
  if (component.size() > kMaxUtf16Units) throw std::invalid_argument("file name too long");
  std::optional<std::string> text = platform::utf16_to_utf8(component);
  if (!text) throw std::invalid_argument("invalid UTF-16 file name");
  return std::move(*text);
}

}  // namespace

fsp::NtStatus convert_name(const char16_t* name, std::string& path) {
  // Cleared first so that nothing of the caller's earlier contents ends up in the result; the root
  // "\" comes out as the empty path.
  path.clear();
  if (name == nullptr || name[0] != u'\\') return fsp::kStatusObjectPathSyntaxBad;
  std::u16string_view rest = std::u16string_view(name).substr(1);
  if (rest.empty()) return fsp::kStatusSuccess;
  for (;;) {
    const std::size_t end = rest.find(u'\\');
    const std::u16string_view component = rest.substr(0, end);
    if (!is_valid_component(component)) return fsp::kStatusObjectNameInvalid;
    if (!path.empty()) path += '/';
    path += component_to_utf8(component);
    // The length is counted in UTF-8 bytes, not UTF-16 units: 342 euro signs take three bytes
    // each, 1026 in all, and are refused.
    if (path.size() > kMaxPathBytes) return fsp::kStatusObjectNameInvalid;
    if (end == std::u16string_view::npos) return fsp::kStatusSuccess;
    // Skips the backslash as well, so the next find starts at the first unit of the next
    // component.
    rest.remove_prefix(end + 1);
  }
}

std::string convert_marker(const char16_t* marker) { return component_to_utf8(marker); }

std::u16string listed_name_to_utf16(std::string_view name) {
  if (name.size() > kMaxUtf8Bytes) throw std::invalid_argument("file name too long");
  std::optional<std::u16string> text = platform::utf8_to_utf16(name);
  if (!text) throw std::invalid_argument("invalid UTF-8 file name");
  return std::move(*text);
}

}  // namespace teskar::mount
