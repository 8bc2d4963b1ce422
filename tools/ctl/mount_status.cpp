/*
 * Asks a running mount for its status over its control channel and turns the answer into the text
 * teskarctl status prints. query_mount_status opens the channel that belongs to one mount event,
 * while list_mounts walks every channel address of this user. Both send a Status request through
 * ask_status, which reads lines up to "end" and decodes them. Sizes, durations and times are
 * formatted by the local helpers, and a channel owned by another user is reported instead of
 * queried.
 */
#include "tools/ctl/mount_status.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "lib/core/error.h"
#include "platform/session/control_socket.h"

namespace teskar::ctl {
namespace control = tools::control;
namespace {

constexpr std::chrono::milliseconds kAnswerWait{5000};
constexpr std::size_t kMaxStatusLines = 300;  // 16 members and the rest, with room

std::optional<control::MountStatus> ask_status(platform::ControlConnection& channel) {
  if (!channel.write(control::encode_request(control::Request::Status))) return std::nullopt;
  std::vector<std::string> lines;
  // At most 300 lines are read, so a peer that never sends "end" cannot grow the list without
  // bound; each read also waits at most 5 seconds.
  while (lines.size() < kMaxStatusLines) {
    std::optional<std::string> line = channel.read_line(kAnswerWait);
    if (!line) return std::nullopt;
    lines.push_back(std::move(*line));
    // The "end" line stays in lines and is passed to decode_status along with the rest.
    if (lines.back() == "end") return control::decode_status(lines);
  }
  return std::nullopt;
}

std::string binary_size(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Divides by 1024 until the value is under 1024 or the unit is PiB; e.g. 1610612736 bytes gives
  // "1.5 GiB (1610612736 bytes)".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s (%llu bytes)", value, kUnits[unit], static_cast<unsigned long long>(bytes));
  return text;
}

std::string duration(std::uint64_t seconds) {
  char text[48];
  // Hours do not wrap at 24: e.g. 90061 seconds prints 25:01:01.
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return text;
}

std::string utc_time(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  // Flooring to whole days keeps the time of day non-negative, even for times before 1970.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

std::string last_scrub_text(const std::optional<control::LastScrub>& last) {
  // A mount that reports no finished scrub prints "never".
  if (!last) return "never";
  return utc_time(last->finished) + ", " + std::to_string(last->verified_blocks) + " block(s) verified, " +
         std::to_string(last->damaged_blocks) + " damaged block(s), " + last->status;
}

}  // namespace

std::optional<control::MountStatus> query_mount_status(const tools::MountEvent& event, std::string_view target) {
  const tools::MountEvent channel_name = control::control_channel_of(event);
  platform::ControlConnection channel;
  const platform::Status opened = platform::ControlConnection::open(channel_name.name, channel, channel_name.scope);
  // For a single target, a channel held by another user is an error; list_mounts only notes it and
  // carries on.
  if (opened.error == platform::kForeignOwner) {
    throw Error(ErrorCode::AccessDenied, control::foreign_channel_message(target, channel.foreign_owner()));
  }
  // Any other failure to open means no answer, so status prints no details.
  if (!opened.ok()) return std::nullopt;
  return ask_status(channel);
}

void write_status_details(const control::MountStatus& s, std::ostream& out) {
  out << "Pool id: " << s.pool_id << "\n"
      << "Format version: " << s.version << "\n";
  for (std::size_t k = 0; k < s.members.size(); ++k) {
    const control::MemberStatus& m = s.members[k];
    out << "Member " << k << ": " << (m.missing ? "missing (identity " + m.identity + ")" : m.path) << ", "
        << binary_size(m.size) << "\n";
  }
  out << "Mode: " << s.mode << "\n"
      << "Process: " << s.process << ", mounted for " << duration(s.uptime_seconds) << "\n"
      << "Used space: " << binary_size(s.used_bytes) << "\n"
      << "Free space: " << binary_size(s.free_bytes) << "\n"
      << "Last scrub: " << last_scrub_text(s.last_scrub) << "\n";
}

int list_mounts(std::ostream& out, std::ostream& err) {
  bool any = false;
  bool foreign = false;
  for (const std::string& address : platform::control_addresses_of_user(control::kChannelPrefix)) {
    platform::ControlConnection channel;
    const platform::Status opened = platform::ControlConnection::open_address(address, channel);
    if (opened.error == platform::kForeignOwner) {
      err << "teskarctl: " << control::foreign_channel_message(address, channel.foreign_owner()) << "\n";
      foreign = true;
    }
    if (!opened.ok()) continue;  // it went meanwhile
    const std::optional<control::MountStatus> s = ask_status(channel);
    // A mount that does not answer is left out of the list but does not change the exit code.
    if (!s) continue;
    any = true;
    out << s->target << " mounted at " << s->folder << " (process " << s->process << ", " << s->mode << ", up "
        << duration(s->uptime_seconds) << ")\n";
  }
  if (!any) out << "no Teskar mount of this user answers\n";
  // Returns 0 only when at least one mount answered and no foreign channel was seen.
  return any && !foreign ? 0 : 1;
}

}  // namespace teskar::ctl
