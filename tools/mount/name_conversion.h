#pragma once
// Names between the platform and the library: a WinFsp file name (UTF-16,
// backslashes) becomes a library path (UTF-8, slashes) only when every
// component could also be a Windows file name; listed names go back to
// UTF-16.

#include <string>
#include <string_view>

#include "platform/fsp/status.h"

namespace teskar::mount {

// Converts `name` into `path` (the empty path for the root, "\").
// Returns kStatusObjectPathSyntaxBad for a missing name or one that does
// not begin with a backslash, and kStatusObjectNameInvalid for a component
// that is empty, "." or "..", ends in a space or a dot, holds a character
// below 0x20 or one of " * / : < > ? \ |, is a device name (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9 and COM or LPT with a superscript 1-3, whatever
// follows a dot), or makes the path longer than 1024 bytes.
// Throws std::invalid_argument "file name too long" or "invalid UTF-16 file
// name" when a component does not convert to UTF-8.
fsp::NtStatus convert_name(const char16_t* name, std::string& path);

// A directory-listing marker in UTF-8; throws as convert_name's conversion.
std::string convert_marker(const char16_t* marker);

// A listed name in UTF-16. Throws std::invalid_argument "file name too long"
// (2^31 bytes or more) or "invalid UTF-8 file name".
std::u16string listed_name_to_utf16(std::string_view name);

}  // namespace teskar::mount
