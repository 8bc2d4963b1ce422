#pragma once
// What a valid path is, how a path is laid into a record, and how attributes
// are normalised. Stateless; every routine returns or throws.

#include <cstdint>
#include <string_view>

#include "lib/core/coding.h"

namespace teskar {

inline constexpr std::size_t kMaxPathBytes = 1024;

// A v6 path: components joined by '/', no leading or trailing '/', valid
// UTF-8 without control characters, no Windows-reserved characters or device
// names. The root (empty path) is never passed here.
// Throws Error(InvalidName) with "invalid v6 path length", "invalid v6 path
// component", "invalid UTF-8 path", "truncated UTF-8 path", "invalid Unicode
// path component", "invalid Windows path component", "reserved Windows device
// name" or "empty path component".
void validate_v6_path(std::string_view path);

// A v1-v5 file name: 1 to 255 bytes, not "." or "..", no byte below 0x20, no
// '/', '\' or 0x7F. Returns its length.
// Throws Error(InvalidName, "invalid file name").
std::size_t validate_file_name(std::string_view name);

// Runs the validator of `version`: validate_v6_path for 6, validate_file_name
// for the others.
void validate_path_for_version(std::string_view path, std::uint32_t version);

// Appends the path as a 16-bit little-endian length and its bytes.
// Throws Error(InvalidName, "file path too long") beyond 1024 bytes, before
// appending anything.
void append_path_field(Bytes& buffer, std::string_view path);

// The attribute value to store for `attributes` on a file or directory.
// Throws Error(Unsupported, "unsupported file attributes").
std::uint32_t normalize_attributes(std::uint32_t attributes, bool directory);

}  // namespace teskar
