/*
 * Starts, queries and stops teskar-mount processes, using the mount event of a drive or folder as
 * the only sign of a live mount. mount_drive discovers the members, refuses an incomplete pool
 * unless "degraded" is asked for, checks that the letter is free, and launches teskar-mount in the
 * background with its output going to a log for that letter. It then polls until the event appears
 * or the process ends. report_drive_status checks for the event and asks the control channel for
 * details. unmount_drive sets the event and polls until it is gone, and every wait shares one poll
 * count and pause.
 */
#include "tools/ctl/managed_mount.h"

#include <chrono>
#include <deque>
#include <fstream>
#include <system_error>
#include <thread>

#include "lib/core/error.h"
#include "platform/base/path_text.h"
#include "platform/base/texts.h"
#include "platform/process/process.h"
#include "platform/session/drive_table.h"
#include "platform/session/named_event.h"
#include "tools/common/mount_event.h"
#include "tools/ctl/discovery.h"
#include "tools/ctl/drive_letter.h"
#include "tools/ctl/mount_status.h"

namespace teskar::ctl {
namespace fs = std::filesystem;
namespace {

// Every wait looks at most this often, this far apart: 10 seconds in all.
constexpr int kPolls = 80;
// Changing either constant leaves the "within 10 seconds" messages below out of step with the real
// wait.
constexpr std::chrono::milliseconds kPollPause{125};

std::string drive_text(char letter) { return std::string(1, letter) + ":"; }

// Readiness is only the existence of the letter's mount event; nothing is asked of the process
// itself.
bool mount_is_ready(char letter) { return tools::mount_event_exists(tools::drive_mount_event(letter)); }

// The managed-mount test comes first, so a letter held by teskar-mount gets the more specific
// "already has a managed Teskar mount" message instead of "occupied".
void check_letter_is_free(char letter) {
  if (mount_is_ready(letter)) throw Error(ErrorCode::AlreadyExists, "drive already has a managed Teskar mount");
  // Only NoRootDir counts as free; a letter of any other type is already in use.
  if (platform::drive_type(letter) != platform::DriveType::NoRootDir) {
    throw Error(ErrorCode::AlreadyExists, "drive letter is already occupied");
  }
}

// teskar-mount in the folder of the running teskarctl.
fs::path mount_program() {
  const auto own = platform::own_executable_path();
  if (!own) throw Error(ErrorCode::NotFound, "cannot locate teskarctl executable");
  // Looks beside the running executable, not on the search path, so teskarctl starts the
  // teskar-mount that sits in its own folder.
  fs::path program = own->parent_path() / platform::texts::kMountProgram;
  std::error_code ec;
  // The error_code overload keeps the check from throwing; a path that cannot be examined is
  // reported as missing.
  if (!fs::is_regular_file(program, ec)) throw Error(ErrorCode::NotFound, platform::texts::kMountProgramMissing);
  return program;
}

// One log per letter, e.g. letter V gives V.log under the drive root folder, shared by every run
// for that letter.
fs::path log_path(char letter) { return platform::drive_root() / (std::string(1, letter) + ".log"); }

// The size of the drive's log before this run appends to it.
std::uintmax_t log_size(char letter) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log_path(letter), ec);
  // A log that does not exist yet counts as size 0, so a later tail is read from its start.
  return ec ? 0 : size;
}

// Copies the last lines teskar-mount logged since `from` to `err`.
void show_log_tail(char letter, std::uintmax_t from, std::ostream& err) {
  constexpr std::size_t kMaxLines = 20;
  std::ifstream log(log_path(letter), std::ios::binary);
  // Skips whatever earlier runs wrote, so only this run's lines are shown.
  log.seekg(static_cast<std::streamoff>(from));
  std::deque<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
    // Sliding window: when a 21st line arrives the oldest is dropped, leaving the last 20.
    if (lines.size() > kMaxLines) lines.pop_front();
  }
  for (const std::string& line : lines) err << line << "\n";
  err.flush();
}

platform::ProcessHandle start_mount(char letter, const Discovery& discovery, const std::vector<std::string>& options) {
  const fs::path program = mount_program();
  const std::vector<std::string> args = teskar_mount_arguments(options, drive_text(letter), discovery);
  const fs::path log = log_path(letter);
  platform::ProcessHandle process;
  // The process writes to the letter's log, which show_log_tail reads if the process ends before
  // it is ready.
  if (!platform::start_background_process(program, args, log, process).ok()) {
    throw Error(ErrorCode::IoFailure, platform::texts::kMountProgramNotStarted);
  }
  return process;
}

int wait_until_ready(char letter, platform::ProcessHandle process, std::uintmax_t log_start, std::ostream& out,
                     std::ostream& err) {
  // Each poll checks the event before the process state; after 80 polls with neither, the throw
  // below leaves the process running.
  for (int poll = 0; poll < kPolls; ++poll) {
    if (mount_is_ready(letter)) {
      out << "mounted at " << drive_text(letter) << " (process " << platform::number_of(process).value << ")\n"
          << "Mount point: " << platform::utf8_of(platform::drive_folder(letter)) << "\n";
      return 0;
    }
    const platform::ProcessState state = platform::look_at_process(process);
    if (state.ended) {
      // The log tail goes to err before the throw, so teskar-mount's own reason appears next to
      // the exit code.
      show_log_tail(letter, log_start, err);
      throw Error(ErrorCode::IoFailure,
                  "teskar-mount exited before becoming ready (exit " + std::to_string(state.exit_code) + ")");
    }
    std::this_thread::sleep_for(kPollPause);
  }
  throw Error(ErrorCode::IoFailure, "teskar-mount did not become ready within 10 seconds");
}

std::optional<tools::MountEvent> mount_event_of(const MountTarget& target) {
  // A drive target is named by its letter, any other by its folder; an empty result is treated by
  // callers as not mounted.
  if (target.letter) return tools::drive_mount_event(*target.letter);
  return tools::folder_mount_event(target.folder);
}

}  // namespace

std::vector<std::string> teskar_mount_arguments(const std::vector<std::string>& options, const std::string& target,
                                                const Discovery& discovery) {
  std::vector<std::string> args;
  // "-o" appears only when options were given, e.g. {"ro", "degraded,x=1"} become "-o" and
  // "ro,degraded,x=1".
  if (!options.empty()) {
    std::string joined;
    for (const std::string& list : options) joined += (joined.empty() ? "" : ",") + list;
    args = {"-o", joined};
  }
  args.push_back(target);
  for (const MemberSlot& slot : discovery.slots) {
    // Members not found are left out, so a degraded pool passes fewer paths than it has members.
    if (slot.found) args.push_back(platform::utf8_of(slot.path));
  }
  return args;
}

bool asks_for_degraded(const std::vector<std::string>& options) {
  for (const std::string& list : options) {
    // start may equal list.size(), so an empty piece after a trailing comma is checked too; e.g.
    // "ro,degraded" tests "ro" (start 0, comma 2), then "degraded" (start 3, comma clamped to 11),
    // and the loop ends at start 12.
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      // Only a whole piece matches, so "degraded=1" or "nodegraded" do not count.
      if (list.compare(start, comma - start, "degraded") == 0) return true;
      start = comma + 1;
    }
  }
  return false;
}

int mount_drive(const std::string& drive, const fs::path& seed, const std::vector<fs::path>& search_roots,
                const std::vector<std::string>& options, std::ostream& out, std::ostream& err) {
  const char letter = parse_drive_letter(drive);
  const Discovery discovery = discover_members(seed, search_roots);
  write_discovery_report(discovery, out);
  out.flush();  // the report stands even when the mount fails or takes a while
  // Without "degraded", an incomplete pool stops here, after both the report and a hint have been
  // written.
  if (!discovery.complete() && !asks_for_degraded(options)) {
    write_degraded_hint(discovery, out);
    throw Error(ErrorCode::NotFound, "member set is incomplete");
  }
  check_letter_is_free(letter);
  // Measured before the process starts, so a failure shows only lines from this run.
  const std::uintmax_t log_start = log_size(letter);
  return wait_until_ready(letter, start_mount(letter, discovery, options), log_start, out, err);
}

int report_drive_status(const std::string& drive, std::ostream& out) {
  const MountTarget target = parse_mount_target(drive);
  const std::optional<tools::MountEvent> event = mount_event_of(target);
  const bool mounted = event && tools::mount_event_exists(*event);
  out << target.text << (target.letter ? "" : ":") << (mounted ? " mounted\n" : " not managed\n");
  // A target with no live event returns 1, the exit code status documents for "not managed".
  if (!mounted) return 1;
  out << "Mount point: " << platform::utf8_of(target.folder) << "\n";
  // Details are optional: when the channel does not answer, only the mounted line and the mount
  // point are printed, and the result is still 0.
  if (const std::optional<tools::control::MountStatus> status = query_mount_status(*event, drive)) {
    write_status_details(*status, out);
  }
  return 0;
}

int unmount_drive(const std::string& drive, std::ostream& out) {
  const MountTarget target = parse_mount_target(drive);
  // Named once: a folder shows another identity as soon as it is unmounted,
  // but the mount is gone only when its own event is.
  const std::optional<tools::MountEvent> name = mount_event_of(target);
  {
    platform::SessionEvent event;
    // A missing name or an event that cannot be opened means this session has no mount there to
    // stop.
    if (!name || !platform::SessionEvent::open(name->name, event, name->scope).ok()) {
      throw Error(ErrorCode::NotFound, "no managed Teskar mount on this drive in this logon session");
    }
    if (!event.set().ok()) throw Error(ErrorCode::IoFailure, "cannot request unmount");
  }  // the connection is closed before waiting, so it never keeps a stopping mount waiting
  for (int poll = 0; poll < kPolls; ++poll) {
    // Success is declared only once the event itself is gone, that is, after teskar-mount has
    // closed it.
    if (!tools::mount_event_exists(*name)) {
      out << "unmounted " << target.text << "\n";
      return 0;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  throw Error(ErrorCode::IoFailure, "unmount did not finish within 10 seconds");
}

}  // namespace teskar::ctl
