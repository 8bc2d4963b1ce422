/*
 * Checks member paths from a command line before anything is opened: first for a word starting
 * with '-', then for a member given twice. A member counts as given twice when its normalized
 * absolute path equals an earlier one, or when the file identities the platform reports for all
 * paths together match. The first problem found is returned with the user's spelling and, for an
 * option, a request to show usage.
 */
#include "tools/common/member_arguments.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files/file_identity.h"
#include "platform/process/command_line.h"

namespace teskar::tools {
namespace {

// lexically_normal resolves "." and ".." in the text only, so "d/../m1.img" and "./m1.img" compare
// equal; when absolute fails, the path stays relative.
std::filesystem::path normal_form(const std::string& text) {
  const std::filesystem::path path = platform::path_from_utf8(text);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

}  // namespace

std::optional<std::string> option_among_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!path.empty() && path[0] == '-') return "unknown option: " + path + "\n";
  }
  return std::nullopt;
}

std::optional<std::string> member_named_twice(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> normal;
  for (const std::string& path : paths) normal.push_back(normal_form(path));
  const std::vector<std::optional<platform::FileIdentity>> identities = platform::file_identities(normal);
  // Each path is compared only with those before it, so the later of two spellings is the one
  // reported.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool same_path = std::find(normal.begin(), normal.begin() + static_cast<std::ptrdiff_t>(i), normal[i]) !=
                           normal.begin() + static_cast<std::ptrdiff_t>(i);
    if (same_path || platform::earlier_same_file(identities, i)) return "member named twice: " + paths[i] + "\n";
  }
  return std::nullopt;
}

std::optional<PathProblem> member_path_problem(const std::vector<std::string>& paths) {
  if (std::optional<std::string> option = option_among_paths(paths)) return PathProblem{*option, true};
  if (std::optional<std::string> twice = member_named_twice(paths)) return PathProblem{*twice, false};
  return std::nullopt;
}

bool report_member_path_problem(const std::vector<std::string>& paths, const char* usage, std::ostream& err) {
  const std::optional<PathProblem> problem = member_path_problem(paths);
  if (!problem) return true;
  err << problem->message;
  if (problem->show_usage) err << usage;
  return false;
}

}  // namespace teskar::tools
