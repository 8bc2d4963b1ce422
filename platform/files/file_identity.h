#pragma once
// The identity of a file: the same value however a path to it is written
// (relative, through symbolic links, through another hard link), different
// for different files. Discovery keys candidate files by it so that each file
// is examined once. Names are compared byte for byte; nothing is case-folded.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace teskar::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;  // the file's number on its device

  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file `path` names, following symbolic links; nothing
// when the file cannot be reached.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The identities of `paths`, in order, each path looked at once.
std::vector<std::optional<FileIdentity>> file_identities(const std::vector<std::filesystem::path>& paths);

// The first index before `i` whose file is the one `identities[i]` names;
// nothing when there is none or file `i` could not be reached.
std::optional<std::size_t> earlier_same_file(const std::vector<std::optional<FileIdentity>>& identities,
                                             std::size_t i);

}  // namespace teskar::platform
