#pragma once
// What teskarctl status shows of a running mount beyond whether it is
// there, asked over the mount's control channel: the pool, its members, the
// mode, the process and its age, the space, and the last scrub.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/common/control_protocol.h"
#include "tools/common/mount_event.h"

namespace teskar::ctl {

// The status the mount whose event is `event` reports; nothing when its
// control channel does not answer (a mount of an older build, or one that
// is going away). Throws Error(AccessDenied, foreign_channel_message) when
// another user listens on the channel of `target`.
std::optional<tools::control::MountStatus> query_mount_status(const tools::MountEvent& event, std::string_view target);

// The lines "Pool id: ", "Format version: ", one "Member N: " per member
// (its path and size),
// "Mode: ", "Process: ", "Used space: ", "Free space: " and "Last scrub: ".
void write_status_details(const tools::control::MountStatus& status, std::ostream& out);

// Writes one line per running mount of this user ("V: mounted at FOLDER
// (process N, MODE, up H:MM:SS)"), sorted by channel; returns 0, or writes
// "no Teskar mount of this user answers" and returns 1 when there is none.
// A channel another user listens on is named on `err` (never listed) and
// makes the result 1.
int list_mounts(std::ostream& out, std::ostream& err);

}  // namespace teskar::ctl
