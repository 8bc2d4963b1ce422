/*
 * Parses mount(8)'s helper command line. Flags and -o lists are gathered first, the two positional
 * paths are made absolute, and the options are then filtered: remount goes to its own field,
 * options teskar-mount need not see are dropped, and an fsname naming the source is added when
 * none is given.
 */
#include "tools/mount_helper/helper_arguments.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace teskar::mount_helper {
namespace {

// nosuid, nodev and noexec are not among them: teskar-mount asks the kernel
// for them.
constexpr std::array<std::string_view, 28> kDropped = {
    "defaults", "rw",          "auto",          "noauto",   "nofail",     "user",     "nouser",
    "users",    "owner",       "group",         "_netdev",  "suid",       "dev",      "exec",
    "async",    "sync",        "atime",         "noatime",  "relatime",   "norelatime", "strictatime",
    "nostrictatime", "lazytime", "nolazytime",  "diratime", "nodiratime", "silent",   "loud"};

// Appends the items of the comma-separated `list` to `options`.
void add_option_list(const std::string& list, std::vector<std::string>& options) {
  // Empty items are skipped: "ro,,nodev," gives "ro" and "nodev". When no comma is left, find's
  // npos is clamped to the size, so the last item is taken, and start passes the size to end the
  // loop.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) options.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

// `path` without a trailing separator ("/mnt/pool/" is "/mnt/pool").
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  // "/mnt/pool/" has an empty filename, so its parent "/mnt/pool" is taken. A bare root has no
  // filename either and is kept.
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

bool has_fsname(const std::vector<std::string>& options) {
  return std::any_of(options.begin(), options.end(), [](const std::string& o) { return o.starts_with("fsname="); });
}

}  // namespace

bool is_dropped_option(const std::string& option) {
  // Whole families go by prefix (x-, comment=); the others need an exact match in kDropped.
  if (option.starts_with("x-") || option.starts_with("comment=")) return true;
  return std::find(kDropped.begin(), kDropped.end(), option) != kDropped.end();
}

std::optional<HelperRequest> parse_helper_arguments(const std::vector<std::string>& args) {
  HelperRequest request;
  std::vector<std::string> positional, options;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    const bool has_value = k + 1 < args.size();
    // A value option takes the next argument; the -t type is skipped. "-o" as the last argument
    // falls to the refusal below.
    if ((a == "-o" || a == "-t") && has_value) {
      if (a == "-o") add_option_list(args[k + 1], options);
      ++k;
    } else if (a == "-f" || a == "-v" || a == "-s" || a == "-n" || a == "-r" || a == "-w") {
      request.fake = request.fake || a == "-f";
      request.verbose = request.verbose || a == "-v";
      if (a == "-r") options.push_back("ro");
    } else if (a.empty() || a[0] == '-') {
      return std::nullopt;  // -N (another mount namespace) included: not supported
    } else {
      positional.push_back(a);
    }
  }
  // Exactly a source and a folder; options may stand before, between or after them.
  if (positional.size() != 2) return std::nullopt;
  // Normalizing after making absolute removes "." parts: "pool/./a.img" becomes the current folder
  // / "pool" / "a.img".
  request.source = without_trailing_separator(std::filesystem::absolute(positional[0]).lexically_normal());
  request.folder = without_trailing_separator(std::filesystem::absolute(positional[1]).lexically_normal());
  // Options are kept in the order given; only remount is taken out.
  for (const std::string& option : options) {
    if (option == "remount") {
      request.remount = true;
    } else if (!is_dropped_option(option)) {
      request.mount_options.push_back(option);
    }
  }
  // A comma would split the name; teskar-mount then names the first member.
  const std::string source = request.source.string();
  // The added fsname comes after the options that were given.
  if (!has_fsname(request.mount_options) && source.find(',') == std::string::npos) {
    request.mount_options.push_back("fsname=" + source);
  }
  return request;
}

}  // namespace teskar::mount_helper
