#pragma once
// A program's arguments as UTF-8 text, and paths made from such text.
// On Linux they arrive that way; on Windows the wide command line is split
// with CommandLineToArgvW and each argument converted from UTF-16.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teskar::platform {

// The arguments after the program's name. `argc` and `argv` are main's;
// the Windows side reads the wide command line instead. Nothing when the
// command line cannot be split or an argument is not valid UTF-16 (the
// programs then exit with 1 and no message). Also makes the standard
// output and error carry UTF-8 text on a console.
std::optional<std::vector<std::string>> program_arguments(int argc, char** argv);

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

}  // namespace teskar::platform
