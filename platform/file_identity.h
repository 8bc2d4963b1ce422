#pragma once
// The identity of a file: the same value however a path to it is written
// (relative, through symbolic links, through another hard link), different
// for different files. Discovery keys candidate files by it so that each file
// is examined once. Names are compared byte for byte; nothing is case-folded.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace teskar::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;  // the file's number on its device

  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file `path` names, following symbolic links; nothing
// when the file cannot be reached.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace teskar::platform
