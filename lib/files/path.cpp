/*
 * Checks paths and file names and throws Error(InvalidName) on the first rule a path breaks. A v6
 * path is split at '/', and each component is decoded as UTF-8 to count its UTF-16 units and to
 * refuse malformed sequences and refused code points before the Windows rules on endings,
 * characters and device names apply. A v1-v5 name gets only byte checks. Also writes a path into a
 * record as a two-byte length and its bytes, and reduces requested attributes to the value stored.
 */
#include "lib/files/path.h"

#include "lib/core/error.h"
#include "lib/layout/geometry.h"

namespace teskar {
namespace {

// Counted in UTF-16 units, not bytes, so a component made of multibyte characters can pass 255
// while being longer than 255 bytes.
constexpr std::size_t kMaxComponentUnits = 255;

[[noreturn]] void invalid(const char* message) { throw Error(ErrorCode::InvalidName, message); }

// Lead bytes 0x80 to 0xC1 and above 0xF4 fall through to the throw: continuation bytes cannot
// start a sequence, 0xC0 and 0xC1 give only overlong forms, and higher leads exceed 0x10FFFF.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  invalid("invalid UTF-8 path");
}

bool is_refused_code_point(std::uint32_t cp, std::size_t length) {
  // Overlong means the value would fit in a shorter sequence, for example a 3-byte sequence that
  // yields 0x7FF or less.
  const bool overlong = (length == 2 && cp <= 0x7F) || (length == 3 && cp <= 0x7FF) || (length == 4 && cp <= 0xFFFF);
  return overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 || cp == 0x7F || cp > 0x10FFFF;
}

// Decodes one component as UTF-8 and returns its length in UTF-16 units.
std::size_t utf16_length(std::string_view component) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < component.size()) {
    const auto lead = static_cast<std::uint8_t>(component[i]);
    const std::size_t length = sequence_length(lead);
    // Checked before the continuation loop so that it never reads past the component's end.
    if (component.size() - i < length) invalid("truncated UTF-8 path");
    // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
    // for 4.
    std::uint32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(component[i + k]);
      if (next < 0x80 || next > 0xBF) invalid("invalid UTF-8 path");
      cp = (cp << 6) | (next & 0x3F);
    }
    if (is_refused_code_point(cp, length)) invalid("invalid Unicode path component");
    // Code points above 0xFFFF need a surrogate pair, so they count as two units.
    units += cp > 0xFFFF ? 2 : 1;
    i += length;
  }
  return units;
}

bool has_windows_reserved_byte(std::string_view component) {
  return component.find_first_of("\"*:<>?\\|") != std::string_view::npos;
}

bool is_reserved_device_name(std::string_view component) {
  // Only the part before the first dot is tested, so "Nul.txt" is checked as NUL and "com7.tar.gz"
  // as COM7. Without a dot, find returns npos and the whole component is used.
  std::string base(component.substr(0, component.find('.')));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (base.size() == 3) return base == "CON" || base == "PRN" || base == "AUX" || base == "NUL";
  const std::string_view prefix = std::string_view(base).substr(0, 3);
  if (base.size() < 4 || (prefix != "COM" && prefix != "LPT")) return false;
  if (base.size() == 4) return base[3] >= '1' && base[3] <= '9';
  // A five-byte base is COM or LPT followed by one two-byte sequence, which must equal one of
  // three listed tails.
  if (base.size() == 5) {
    const std::string_view tail = std::string_view(base).substr(3);
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
  }
  return false;
}

void validate_component(std::string_view component) {
  // Empty components come from a leading '/' or from "//", so "/a" and "a//b" fail here with this
  // message.
  if (component.empty() || component == "." || component == "..") invalid("invalid v6 path component");
  if (utf16_length(component) > kMaxComponentUnits) invalid("invalid v6 path component");
  // back() is safe because empty components were refused above. The UTF-8 decode has already run,
  // so malformed bytes are reported before any Windows rule.
  if (component.back() == '.' || component.back() == ' ') invalid("invalid Windows path component");
  if (has_windows_reserved_byte(component)) invalid("invalid Windows path component");
  if (is_reserved_device_name(component)) invalid("reserved Windows device name");
}

}  // namespace

void validate_v6_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) invalid("invalid v6 path length");
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    validate_component(path.substr(start, end - start));
    if (slash == std::string_view::npos) return;
    // A trailing slash gets its own message, whereas a slash at the start or a doubled slash fails
    // later as an empty component.
    if (slash + 1 == path.size()) invalid("empty path component");
    start = slash + 1;
  }
}

std::size_t validate_file_name(std::string_view name) {
  // Limits bytes only and never decodes UTF-8, so "\xFF\xFE" is a valid v1-v5 name.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") {
    throw Error(ErrorCode::InvalidName, "invalid file name");
  }
  for (char c : name) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == '/' || b == '\\' || b == 0x7F) throw Error(ErrorCode::InvalidName, "invalid file name");
  }
  return name.size();
}

void validate_path_for_version(std::string_view path, std::uint32_t version) {
  if (geometry_for_version(version).tree) {
    validate_v6_path(path);
  } else {
    validate_file_name(path);
  }
}

void append_path_field(Bytes& buffer, std::string_view path) {
  // The check runs before any push, so a refused path leaves the buffer as it was.
  if (path.size() > kMaxPathBytes) throw Error(ErrorCode::InvalidName, "file path too long");
  buffer.push_back(static_cast<std::uint8_t>(path.size() & 0xFF));
  buffer.push_back(static_cast<std::uint8_t>(path.size() >> 8));
  buffer.insert(buffer.end(), path.begin(), path.end());
}

std::uint32_t normalize_attributes(std::uint32_t attributes, bool directory) {
  constexpr std::uint32_t kNormal = 0x80;
  constexpr std::uint32_t kDirectory = 0x10;
  constexpr std::uint32_t kAllowed = 0xB7;
  // Zero asks for the default: 0x80 for a file and 0x10 for a directory.
  const std::uint32_t initial = attributes != 0 ? attributes : (directory ? kDirectory : kNormal);
  // The normal bit is stripped from any combination. A file whose only bit was 0x80 gets it back
  // below, so a file given 0 or 0x80 stores 0x80 and one given 0x81 stores 0x01.
  std::uint32_t result = initial & ~kNormal;
  if (directory) {
    // A directory always stores 0x10, for example 0x03 becomes 0x13.
    result |= kDirectory;
  } else if (result == 0) {
    result = initial;
  }
  const bool bad = (result & ~kAllowed) != 0 || (!directory && (result & kDirectory) != 0) ||
                   ((result & kNormal) != 0 && result != kNormal);
  if (bad) throw Error(ErrorCode::Unsupported, "unsupported file attributes");
  return result;
}

}  // namespace teskar
