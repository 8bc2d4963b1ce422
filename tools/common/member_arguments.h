#pragma once
// The checks every program makes of the member paths on its command line
// before it opens anything: a word that looks like an option stands where a
// path belongs (an option written after the paths, or a mistyped one), or
// one member is named twice. Both are usage errors; the caller prints the
// message these return and exits with its usage exit code.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace teskar::tools {

// "unknown option: WORD\n" for the first of `paths` that begins with '-',
// which no member path on these command lines does (a file whose name does
// can be named as "./-name"); nothing when there is none.
std::optional<std::string> option_among_paths(const std::vector<std::string>& paths);

// "member named twice: PATH\n" for the first of `paths` that names the same
// member as an earlier one: the same absolute path once "." and ".." are
// resolved, or the same existing file however reached (a link, another
// spelling). PATH is as the user wrote it. Nothing when all are distinct.
std::optional<std::string> member_named_twice(const std::vector<std::string>& paths);

// What is wrong with `paths`: the first of the two above, in that order.
struct PathProblem {
  std::string message;
  bool show_usage = false;  // an option out of place: the usage text follows
};
std::optional<PathProblem> member_path_problem(const std::vector<std::string>& paths);

// Writes the problem of `paths`, followed by `usage` when it calls for it,
// to `err`; returns false when there is one, true when the paths will do.
bool report_member_path_problem(const std::vector<std::string>& paths, const char* usage, std::ostream& err);

}  // namespace teskar::tools
