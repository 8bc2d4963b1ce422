/*
 * Parses teskar-format's command line and formats a new pool. run first lets run_raw take the raw
 * partition forms. decide_form then reads an optional leading version or --sized option, and
 * run_uniform or run_sized checks the argument count, the member paths and each size before
 * calling format_pool. Usage problems write a message to err and return 2, and exceptions thrown
 * while running return 1.
 */
#include "tools/format/format_command.h"

#include <cstdint>
#include <exception>
#include <optional>

#include "lib/layout/format_pool.h"
#include "lib/layout/format.h"
#include "lib/layout/geometry.h"
#include "platform/process/command_line.h"
#include "platform/process/user_ids.h"
#include "tools/common/member_arguments.h"
#include "tools/format/raw_format.h"

namespace teskar::format_tool {
namespace {

// 2^63 bytes is 8796093022208 MiB, so this is the largest MiB count whose byte size stays below
// it, which keeps size * kMiB from overflowing.
constexpr std::uint64_t kMaxSizeMiB = 8796093022207ULL;  // sizes below 2^63 bytes
constexpr std::uint64_t kMiB = 1048576;

constexpr const char* kUsage =
    "Usage: teskar-format <size-MiB> <member.img> <member.img> [up to 16 members]\n"
    "   or: teskar-format --sized <size-MiB> <member.img> [repeat 2..16 times]\n";

struct Form {
  // The defaults are version 6, one size for every member, and no option argument before the size.
  std::uint32_t version = 6;
  bool sized = false;
  std::size_t option_args = 0;
};

std::optional<Form> decide_form(const std::vector<std::string>& args) {
  // An empty list or a first argument without a leading '-' gives the default form, with the size
  // expected at args[0].
  if (args.empty() || args[0].empty() || args[0][0] != '-') return Form{};
  const std::string& a = args[0];
  if (a == "--v4" || a == "--v5" || a == "--v6" || a == "--v7") {
    // The character at index 3 is the version digit, e.g. "--v7" gives 7.
    return Form{static_cast<std::uint32_t>(a[3] - '0'), false, 1};
  }
  if (a == "--sized") return Form{6, true, 1};
  // Version 3 pools: accepted, not advertised by the usage text.
  if (a == "--v3") return Form{3, false, 1};
  if (a == "--v3-sized") return Form{3, true, 1};
  if (a == "--v4-sized" || a == "--v5-sized" || a == "--v6-sized" || a == "--v7-sized") {
    return Form{static_cast<std::uint32_t>(a[3] - '0'), true, 1};
  }
  // Any other leading dash, such as "--v8" or "-5", is a usage error.
  return std::nullopt;
}

// Version 7 pools keep Linux metadata, their root folder owned by whoever
// formats them.
FormatOptions options_for(const Form& form) {
  // Only versions whose geometry has group_journal get POSIX metadata owned by the formatter's
  // user and group; all others get default options.
  if (!geometry_for_version(form.version).group_journal) return {};
  const platform::UserIds formatter = platform::current_user_ids();
  return {header_format::kPosixMetadata, formatter.user, formatter.group};
}

// The version's minimum member size in whole MiB, rounded down.
std::uint64_t minimum_mib(std::uint32_t version) { return geometry_for_version(version).min_member_size / kMiB; }

// Decimal digits only (leading zeros allowed), from the version's minimum
// through kMaxSizeMiB.
std::optional<std::uint64_t> parse_size_mib(const std::string& text, std::uint64_t minimum) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying and fails if value * 10 + digit would pass UINT64_MAX, so
    // a long digit string is rejected instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < minimum || value > kMaxSizeMiB) return std::nullopt;
  return value;
}

bool paths_will_do(const std::vector<std::string>& paths, std::ostream& err) {
  return tools::report_member_path_problem(paths, kUsage, err);
}

std::string size_message(std::uint64_t minimum) {
  return "size-MiB must be an integer from " + std::to_string(minimum) + " through " + std::to_string(kMaxSizeMiB) +
         "\n";
}

int run_uniform(const Form& form, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // argc counts the program name, so k options plus a size plus 2 to 16 paths give k+4 through
  // k+18.
  const std::size_t argc = args.size() + 1;
  const std::size_t k = form.option_args;
  if (argc < k + 4 || argc > k + 18) {
    err << kUsage;
    return 2;
  }
  // The paths begin after the option arguments and the size.
  if (!paths_will_do(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end()), err)) {
    return 2;
  }
  const std::uint64_t minimum = minimum_mib(form.version);
  const auto size = parse_size_mib(args[k], minimum);
  if (!size) {
    err << size_message(minimum);
    return 2;
  }
  const std::vector<std::filesystem::path> paths =
      platform::paths_from_utf8(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
  format_pool(form.version, paths, *size * kMiB, options_for(form));
  out << "Created " << paths.size() << " pool members of " << *size << " MiB each.\n";
  return 0;
}

int run_sized(const Form& form, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::size_t argc = args.size() + 1;
  // With --sized, the program name, the option and 2 to 16 size/path pairs give an even count from
  // 6 through 34.
  if (argc % 2 != 0 || argc < 6 || argc > 34) {
    err << kUsage;
    return 2;
  }
  std::vector<std::string> paths;
  // Paths sit at the even indexes 2, 4, ...; sizes sit at the odd indexes 1, 3, ...
  for (std::size_t i = 2; i < args.size(); i += 2) paths.push_back(args[i]);
  if (!paths_will_do(paths, err)) return 2;
  const std::uint64_t minimum = minimum_mib(form.version);
  std::vector<MemberSpec> specs;
  // pair numbers the members from 1 for the message, e.g. a bad second size prints "member 2
  // size-MiB must be ...".
  for (std::size_t i = 1, pair = 1; i < args.size(); i += 2, ++pair) {
    const auto size = parse_size_mib(args[i], minimum);
    if (!size) {
      err << "member " << pair << " " << size_message(minimum);
      return 2;
    }
    specs.push_back({args[i + 1], *size * kMiB});
  }
  format_pool(form.version, specs, options_for(form));
  out << "Created " << specs.size() << " pool members with individual sizes:";
  for (const MemberSpec& requested : specs) out << " " << requested.size / kMiB << " MiB";
  out << ".\n";
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Raw forms are tried before decide_form, so their options are never rejected as an unknown
  // form.
  if (const std::optional<int> raw = run_raw(args, kUsage, out, err)) return *raw;
  const auto form = decide_form(args);
  if (!form) {
    err << kUsage;
    return 2;
  }
  try {
    // Usage checks return 2 without throwing; any std::exception thrown while parsing paths or
    // formatting becomes exit status 1.
    return form->sized ? run_sized(*form, args, out, err) : run_uniform(*form, args, out, err);
  } catch (const std::exception& e) {
    err << "Format failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace teskar::format_tool
