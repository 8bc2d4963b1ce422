#include "tools/ctl/ctl_command.h"

#include <exception>
#include <filesystem>
#include <optional>

#include "platform/base/texts.h"
#include "platform/process/command_line.h"
#include "tools/common/member_arguments.h"
#include "tools/ctl/discovery.h"
#include "tools/ctl/managed_mount.h"
#include "tools/ctl/mount_status.h"

namespace teskar::ctl {
namespace {

constexpr const char* kUsage =
    "Usage: teskarctl discover <seed.img> [search-root ...]\n"
    "       teskarctl mount <drive:> <seed.img> [search-root ...]\n"
    "       teskarctl status [<drive:>]\n"
    "       teskarctl unmount <drive:>\n"
    "Searches the seed folder and each drive's Teskar folder by default.\n";

enum class Verb { Discover, Mount, Status, List, Unmount };

// One command line of a known form.
struct Command {
  Verb verb;
  std::string drive;                                // mount, status, unmount
  std::filesystem::path seed;                       // discover, mount
  std::vector<std::filesystem::path> search_roots;  // discover, mount
  std::vector<std::string> mount_options;           // mount: the lists given with -o, for teskar-mount
};

// `teskarctl mount -o LIST ... <drive:> <seed.img> [search-root ...]`: the
// -o lists right after the verb go to teskar-mount as one list (it checks
// the options); a drive never starts with '-', so this form was an error
// before.
std::optional<Command> parse_mount(const std::vector<std::string>& args) {
  std::size_t next = 1;
  std::vector<std::string> options;
  while (next < args.size() && args[next] == "-o") {
    if (next + 1 >= args.size()) return std::nullopt;
    options.push_back(args[next + 1]);
    next += 2;
  }
  if (args.size() < next + 2) return std::nullopt;
  return Command{Verb::Mount, args[next], platform::path_from_utf8(args[next + 1]),
                 platform::paths_from_utf8(args.begin() + static_cast<std::ptrdiff_t>(next + 2), args.end()), options};
}

std::optional<Command> parse_command(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& verb = args[0];
  const std::size_t operands = args.size() - 1;
  auto from = [&](std::size_t first) { return platform::paths_from_utf8(args.begin() + first, args.end()); };
  if (verb == "discover" && operands >= 1) return Command{Verb::Discover, "", platform::path_from_utf8(args[1]), from(2), {}};
  if (verb == "mount") return parse_mount(args);
  if (verb == "status" && operands == 0) return Command{Verb::List, "", {}, {}, {}};
  if (verb == "status" && operands == 1) return Command{Verb::Status, args[1], {}, {}, {}};
  if (verb == "unmount" && operands == 1) return Command{Verb::Unmount, args[1], {}, {}, {}};
  return std::nullopt;
}

// The report on standard output, as scripts read it; the hint for a pool
// with members missing is advice for the user, on standard error.
int discover(const Command& command, std::ostream& out, std::ostream& err) {
  const Discovery discovery = discover_members(command.seed, command.search_roots);
  write_discovery_report(discovery, out);
  out.flush();
  write_degraded_hint(discovery, err);
  return discovery.complete() ? 0 : 2;
}

int execute(const Command& command, std::ostream& out, std::ostream& err) {
  switch (command.verb) {
    case Verb::Discover:
      return discover(command, out, err);
    case Verb::Mount:
      return mount_drive(command.drive, command.seed, command.search_roots, command.mount_options, out, err);
    case Verb::Status:
      return report_drive_status(command.drive, out);
    case Verb::List:
      return list_mounts(out, err);
    case Verb::Unmount:
      return unmount_drive(command.drive, out);
  }
  return 1;
}

// The seed and the search roots: paths, never options (an option after
// them, or a mistyped one, would otherwise be searched as a folder).
std::vector<std::string> path_operands(const Command& command) {
  std::vector<std::string> paths;
  if (command.verb != Verb::Discover && command.verb != Verb::Mount) return paths;
  paths.push_back(platform::utf8_of(command.seed));
  for (const std::filesystem::path& root : command.search_roots) paths.push_back(platform::utf8_of(root));
  return paths;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::optional<Command> command = parse_command(args);
  if (!command) {
    err << kUsage << platform::texts::kSessionLimit << "\n";
    return 2;
  }
  if (const std::optional<std::string> option = tools::option_among_paths(path_operands(*command))) {
    err << *option << kUsage;
    return 2;
  }
  try {
    return execute(*command, out, err);
  } catch (const std::exception& e) {
    err << "teskarctl: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace teskar::ctl
