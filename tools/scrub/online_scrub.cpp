/*
 * Scrubs a pool that is already mounted by asking the running mount to do it and printing what it
 * streams back. is_mount_target decides whether an argument names a mount. scrub_mount then opens
 * a control channel through connect, which tries the channel of each mount event that events_of
 * finds for the target. It writes one Scrub request, and print_answers feeds each decoded line to
 * a ScrubReport until Done, Failed, Refused or the end of the channel. Exit codes come from
 * ScrubReport::finish or report_failure, as in the offline scrub.
 */
#include "tools/scrub/online_scrub.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/base/path_text.h"
#include "platform/session/control_socket.h"
#include "tools/common/control_protocol.h"
#include "tools/common/mount_event.h"
#include "tools/scrub/scrub_report.h"

namespace teskar::scrub_tool {
namespace control = tools::control;
namespace {

// ASCII letters only, whatever the locale.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The events a mount on `target` may have: a drive letter's; a folder's
// own, or that of the drive letter whose folder it is.
std::vector<tools::MountEvent> events_of(const std::string& target) {
  // After is_mount_target, a two-character target is always a letter and a colon; a lower-case
  // letter is upper-cased, so "v:" and "V:" give the same event.
  if (target.size() == 2) {
    const char c = target[0];
    return {tools::drive_mount_event(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c)};
  }
  std::vector<tools::MountEvent> events;
  // Normalized so that "/mnt/./pool" and "/mnt/pool" look up the same folder event.
  const std::filesystem::path folder = platform::path_from_utf8(target).lexically_normal();
  // The folder's own event goes first, so connect tries its channel before that of a drive letter
  // served on the folder.
  if (std::optional<tools::MountEvent> own = tools::folder_mount_event(folder)) events.push_back(*own);
  if (std::optional<tools::MountEvent> drive = tools::drive_folder_mount_event(folder)) events.push_back(*drive);
  return events;
}

// Connects to the control channel of the mount on `target`: ok, or the
// error of the last channel tried (kForeignOwner, as soon as one is another
// user's).
platform::Status connect(const std::string& target, platform::ControlConnection& channel) {
  // With no events at all, connect returns ENOENT, which scrub_mount reports as no mount
  // answering.
  platform::Status opened{ENOENT};
  for (const tools::MountEvent& event : events_of(target)) {
    const tools::MountEvent name = control::control_channel_of(event);
    opened = platform::ControlConnection::open(name.name, channel, name.scope);
    // Stops at another user's channel so that the ownership message is not replaced by a later
    // channel's error.
    if (opened.ok() || opened.error == platform::kForeignOwner) break;
  }
  return opened;
}

// The scrub's answers, printed as they come; the exit code.
int print_answers(platform::ControlConnection& channel, std::ostream& out, std::ostream& err) {
  // The report is built here, so the progress rate counts from the time the request was sent.
  ScrubReport report(out, err);
  using Kind = control::ScrubAnswer::Kind;
  while (const std::optional<std::string> line = channel.read_line()) {
    const std::optional<control::ScrubAnswer> answer = control::decode_scrub_answer(*line);
    if (!answer) {
      // Erased first so the status lines on `err` do not land after a half-drawn progress line.
      report.clear_progress();
      return report_failure(false, "the mount answered what this teskar-scrub does not understand: " + *line, err);
    }
    switch (answer->kind) {
      case Kind::Files:
        report.files(answer->files);
        break;
      case Kind::Progress:
        report.progress({answer->verified_bytes, answer->total_bytes, answer->damaged_blocks});
        break;
      case Kind::Damaged:
        report.damaged({answer->file, answer->member, answer->logical, answer->physical});
        break;
      case Kind::Lost:
        report.lost({answer->file, answer->member, answer->logical, answer->physical, ScrubFinding::Lost,
                     answer->blocks},
                    answer->missing_member);
        break;
      case Kind::Done:
        // Done's damaged count decides the status and exit code; nothing after it is read.
        return report.finish(answer->damaged_blocks);
      case Kind::Failed:
      // Refused shares Failed's handling; the answer's corrupt flag chooses CORRUPT (exit 2) or
      // ERROR (exit 1).
      case Kind::Refused:
        report.clear_progress();
        return report_failure(answer->corrupt, answer->message, err);
    }
  }
  // The channel closed before Done, Failed or Refused arrived.
  report.clear_progress();
  return report_failure(false, "the mount ended the scrub without a result", err);
}

}  // namespace

bool is_mount_target(const std::string& argument) {
  if (argument.size() == 2 && is_letter(argument[0]) && argument[1] == ':') return true;
  std::error_code ec;
  // Relative paths never count as mounts, so they are treated as member images; a stat error
  // leaves `ec` set and the answer false.
  return !argument.empty() && argument[0] == '/' && std::filesystem::is_directory(argument, ec);
}

int scrub_mount(const std::string& target, std::ostream& out, std::ostream& err) {
  platform::ControlConnection channel;
  const platform::Status opened = connect(target, channel);
  // Checked before ok(), because the failure caused by a foreign owner gets its own message naming
  // that owner.
  if (opened.error == platform::kForeignOwner) {
    return report_failure(false, control::foreign_channel_message(target, channel.foreign_owner()), err);
  }
  if (!opened.ok()) return report_failure(false, "no Teskar mount of this user answers at " + target, err);
  if (!channel.write(control::encode_request(control::Request::Scrub))) {
    return report_failure(false, "the mount at " + target + " did not take the request", err);
  }
  return print_answers(channel, out, err);
}

}  // namespace teskar::scrub_tool
