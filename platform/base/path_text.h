#pragma once
// Paths and the UTF-8 text the programs speak. Always convert through these:
// path's own conversions from and to std::string use the system's code page
// on Windows, which cannot name every file (on Linux both are the bytes as
// they are).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace teskar::platform {

// The path that UTF-8 `text` names. Use it, not path's constructor from
// std::string, wherever text from a command line becomes a path: that
// constructor reads the system's code page on Windows.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The paths that the UTF-8 texts [first, last) name, in order.
template <typename Iterator>
std::vector<std::filesystem::path> paths_from_utf8(Iterator first, Iterator last) {
  std::vector<std::filesystem::path> paths;
  for (; first != last; ++first) paths.push_back(path_from_utf8(*first));
  return paths;
}

// The UTF-8 text of `path`, for messages and for the command lines of other
// programs.
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace teskar::platform
