#pragma once
// The requests a running teskar-mount answers over its control channel
// (platform/session/control_socket.h), and their answers: text lines, each ended by
// a line feed, encoded and decoded here only.
//
// A client connects, sends one request line and reads answer lines until
// the last one; the mount then closes the connection.
//
//   request "scrub": verify every data block of the mounted pool.
//     "files N"                     regular files at the start
//     "progress V T D"              bytes verified of T, D damaged blocks so far
//     "damaged M L P FILE"          one damaged block: member, logical and
//                                   physical offset, the file's path (escaped)
//     ... and last one of
//     "done D"                      completed, D damaged blocks in all
//     "failed WORD MESSAGE"         ended by an error; WORD is CORRUPT or ERROR
//     "refused MESSAGE"             not started (another scrub runs, ...)
//
//   request "status": what the mount serves.
//     "KEY VALUE" lines (see encode_status), then "end".
//
// A peer the mount does not hear (another user) is answered "refused" and
// closed. Paths are escaped so that every line stays one line: '%', a line
// feed and every byte below 0x20 become '%' and two upper-case hex digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/mount_event.h"

namespace teskar::tools::control {

enum class Request { Scrub, Status };

std::string encode_request(Request request);
std::optional<Request> decode_request(std::string_view line);

// The channel of the mount whose event is `event`: the same name with
// "Teskar.Control." in place of "Teskar.Mount.", in the same scope.
MountEvent control_channel_of(const MountEvent& event);

// What every channel's name begins with.
inline constexpr std::string_view kChannelPrefix = "Teskar.Control.";

// What a client says of the channel of `target` (as the user named it, or
// the channel's name) when another user's process listens there:
// "control channel of " + target + " is held by another user (" + owner + ")".
// It never heeds what such a listener says.
std::string foreign_channel_message(std::string_view target, std::string_view owner);

// One answer line to a scrub request.
struct ScrubAnswer {
  enum class Kind { Files, Progress, Damaged, Lost, Done, Failed, Refused };
  Kind kind = Kind::Done;
  std::uint64_t files = 0;           // Files
  std::uint64_t verified_bytes = 0;  // Progress
  std::uint64_t total_bytes = 0;     // Progress
  std::uint64_t damaged_blocks = 0;  // Progress, Done
  std::uint8_t member = 0;           // Damaged, Lost
  std::uint64_t logical = 0;         // Damaged, Lost: of the (first) block
  std::uint64_t physical = 0;        // Damaged, Lost
  std::uint64_t blocks = 0;          // Lost: the extent's whole blocks
  std::string file;                  // Damaged, Lost
  std::string missing_member;        // Lost: what the member is known by ("member[2]: ...")
  bool corrupt = false;              // Failed: CORRUPT rather than ERROR
  std::string message;               // Failed, Refused

  bool operator==(const ScrubAnswer&) const = default;
};

std::string encode_scrub_answer(const ScrubAnswer& answer);
// Nothing for a line that is no answer of this form.
std::optional<ScrubAnswer> decode_scrub_answer(std::string_view line);

// How the last scrub of this mount ended.
struct LastScrub {
  std::int64_t finished = 0;  // seconds since 1970, UTC
  std::uint64_t verified_blocks = 0;
  std::uint64_t damaged_blocks = 0;
  std::string status;  // CLEAN, DAMAGED, CORRUPT, ERROR or STOPPED

  bool operator==(const LastScrub&) const = default;
};

struct MemberStatus {
  std::uint64_t size = 0;
  std::string path;      // empty for a missing member
  bool missing = false;  // a member a degraded mount serves without
  std::string identity;  // a missing member's: 32 hex digits

  bool operator==(const MemberStatus&) const = default;
};

// The answer to a status request.
struct MountStatus {
  std::string target;   // "V:" or the folder, as teskar-mount was given it
  std::string folder;   // the mount point
  std::string pool_id;  // 32 hex digits
  std::uint32_t version = 0;
  std::vector<MemberStatus> members;  // in member order
  std::string mode;                   // read-write, read-only or writeback
  std::uint64_t process = 0;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::optional<LastScrub> last_scrub;  // nothing: never scrubbed while mounted

  bool operator==(const MountStatus&) const = default;
};

// Every line of the answer, "end" included.
std::string encode_status(const MountStatus& status);

// Reads a status answer from `lines` (each without its line feed), up to
// and including "end". Nothing when a line is not understood or "end" is
// missing.
std::optional<MountStatus> decode_status(const std::vector<std::string>& lines);

}  // namespace teskar::tools::control
