#include "tools/mount_helper/mount_helper_command.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <thread>

#include "platform/base/system_log.h"
#include "platform/mount/dead_mount.h"
#include "platform/process/piped_process.h"
#include "tools/common/mount_event.h"
#include "tools/ctl/discovery.h"
#include "tools/ctl/managed_mount.h"
#include "tools/mount_helper/helper_arguments.h"

namespace teskar::mount_helper {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUsage = "Usage: mount.teskar <member.img> <folder> [-o options]\n";
constexpr const char* kTag = "mount.teskar";
constexpr const char* kMountTag = "teskar-mount";
// Opening a large pool replays its journal: a minute in all, looked at ten
// times a second.
constexpr int kPolls = 600;
constexpr std::chrono::milliseconds kPollPause{100};

// A failure of the mount, with what the user should see before the reason.
struct MountFailure : std::runtime_error {
  MountFailure(std::string details, const std::string& reason)
      : std::runtime_error(reason), details(std::move(details)) {}
  std::string details;
};

// teskar-mount beside this program (a build folder), or in the bin folder
// beside its sbin folder (an installation).
fs::path mount_program() {
  const auto own = platform::own_executable_path();
  if (own) {
    for (const fs::path& candidate :
         {own->parent_path() / "teskar-mount", own->parent_path().parent_path() / "bin" / "teskar-mount"}) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  throw MountFailure("", "teskar-mount is missing beside mount.teskar and in ../bin");
}

// The members of the pool; all of them, unless "degraded" is asked for,
// which serves the members found read-only.
ctl::Discovery complete_discovery(const HelperRequest& request) {
  ctl::Discovery discovery = ctl::discover_members(request.source, {});
  if (discovery.complete() || ctl::asks_for_degraded(request.mount_options)) return discovery;
  std::ostringstream report;
  ctl::write_discovery_report(discovery, report);
  ctl::write_degraded_hint(discovery, report);
  throw MountFailure(report.str(), "member set is incomplete");
}

bool serves(const fs::path& folder) {
  const std::optional<tools::MountEvent> event = tools::folder_mount_event(folder);
  return event && tools::mount_event_exists(*event);
}

// From now on teskar-mount's output goes to the system log.
void relay_output(platform::PipedProcess& mount) {
  if (!mount.relay_to_system_log(kMountTag).ok()) {
    platform::write_system_log(kTag, platform::LogLevel::Error, "cannot pass teskar-mount's output on");
  }
}

// Waits until teskar-mount serves the folder, then hands its output to the
// system log. Returns its process id.
int wait_until_serving(platform::PipedProcess& mount, const fs::path& folder) {
  std::string said;
  for (int poll = 0; poll < kPolls; ++poll) {
    mount.read_available(said);
    if (serves(folder)) {
      relay_output(mount);
      return static_cast<int>(platform::number_of(mount.handle()).value);
    }
    const platform::ProcessState state = platform::look_at_process(mount.handle());
    if (state.ended) {
      mount.read_available(said);
      throw MountFailure(said,
                         "teskar-mount exited before becoming ready (exit " + std::to_string(state.exit_code) + ")");
    }
    std::this_thread::sleep_for(kPollPause);
  }
  relay_output(mount);
  throw MountFailure(said, "teskar-mount did not become ready within 60 seconds");
}

int mount_pool(const HelperRequest& request, std::ostream& out) {
  // A dead mount on the folder (its server was killed) goes first: it would
  // end the walk of a seed folder that holds it before every member is seen.
  if (!request.fake) platform::detach_dead_teskar_mount(request.folder);
  const ctl::Discovery discovery = complete_discovery(request);
  const fs::path program = mount_program();
  if (request.fake) return kExitMounted;
  platform::PipedProcess mount;
  const std::vector<std::string> args =
      ctl::teskar_mount_arguments(request.mount_options, request.folder.string(), discovery);
  if (!platform::PipedProcess::start(program, args, mount).ok()) {
    throw MountFailure("", "cannot start teskar-mount");
  }
  const int process = wait_until_serving(mount, request.folder);
  const std::string line = "mounted " + request.source.string() + " on " + request.folder.string() + " (process " +
                           std::to_string(process) + ")";
  platform::write_system_log(kTag, platform::LogLevel::Info, line);
  if (request.verbose) out << "mount.teskar: " << line << "\n";
  return kExitMounted;
}

void report_failure(const std::string& details, const std::string& reason, std::ostream& err) {
  err << details << "mount.teskar: " << reason << "\n";
  std::istringstream lines(details);
  for (std::string line; std::getline(lines, line);) platform::write_system_log(kTag, platform::LogLevel::Error, line);
  platform::write_system_log(kTag, platform::LogLevel::Error, reason);
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::optional<HelperRequest> request = parse_helper_arguments(args);
  if (!request) {
    err << kUsage;
    return kExitUsage;
  }
  try {
    if (request->remount) {
      throw MountFailure("", "remount is not supported: unmount " + request->folder.string() + " and mount it again");
    }
    return mount_pool(*request, out);
  } catch (const MountFailure& e) {
    report_failure(e.details, e.what(), err);
  } catch (const std::exception& e) {
    report_failure("", e.what(), err);
  }
  return kExitMountFailure;
}

}  // namespace teskar::mount_helper
