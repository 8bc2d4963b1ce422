#pragma once
// Reading one of the kernel's text tables (/proc/self/mountinfo, /proc/swaps)
// whole. Their files report a length of 0, so they are read to the end.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/file.h"

namespace teskar::platform {

// Reads `path` to its end into `text`. Errors: those of open and read.
Status read_text_record(const std::filesystem::path& path, std::string& text);

// This process's mount table (/proc/self/mountinfo) whole; nothing when it
// cannot be read.
std::optional<std::string> read_own_mount_table();

}  // namespace teskar::platform
