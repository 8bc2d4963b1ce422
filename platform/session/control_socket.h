#pragma once
// The control channel of a running mount: a local byte stream named after
// the mount's named event (platform/session/named_event.h), in the same scope, over
// which a client sends a request line and reads the mount's answer lines.
// Linux makes it a Unix socket file beside the event's, in the user's own
// folder; Windows a named pipe that remote clients cannot reach.
//
// Only the mount's user can make or find it by name, and each end heeds
// only a peer that runs as the system's administrator or as its own user:
// the listener marks any other peer refused on acceptance, and a client
// refuses a listener of another user before a byte is exchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file.h"
#include "platform/session/listener_ends.h"
#include "platform/session/named_event.h"

namespace teskar::platform {

// One connected end of a control channel: lines in, lines out.
class ControlConnection {
 public:
  ControlConnection() = default;
  ControlConnection(ControlConnection&& other) noexcept;
  ControlConnection& operator=(ControlConnection&& other) noexcept;
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  ~ControlConnection();

  // Connects to the channel `name` of `scope`, as SessionEvent::open finds an
  // event; fails with the system's error (ECONNREFUSED, ENOENT, ...; on
  // Windows ERROR_FILE_NOT_FOUND, ...) when nobody listens there. Fails with
  // kForeignOwner, the connection closed before a byte was read or sent,
  // when the listener runs as neither the administrator nor this process's
  // user; foreign_owner() then names that user.
  static Status open(std::string_view name, ControlConnection& connection, EventScope scope);

  // Connects to the full `address` (as control_addresses_of_user lists them
  // and control_channel_address makes them), as open() does.
  static Status open_address(std::string_view address, ControlConnection& connection);

  // Who holds the channel, after an open that failed with kForeignOwner:
  // "uid N" on Linux, "SID S-1-..." on Windows. Empty otherwise.
  const std::string& foreign_owner() const { return foreign_owner_; }

  bool is_open() const { return socket_ >= 0; }

  // Whether the peer runs as the administrator (root; on Windows SYSTEM or
  // an enabled member of the Administrators group) or as this process's user
  // (for accepted connections; true for those this process opened).
  bool peer_allowed() const { return peer_allowed_; }

  // The next line without its line feed. Waits at most `limit` (forever when
  // negative); nothing when the peer closed, the time ran out or the read
  // failed. A line longer than 64 KiB ends the connection.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::milliseconds(-1));

  // Sends `text` whole. While the peer does not take it, looks every tenth
  // of a second whether `give_up` (which may be empty) says to stop waiting.
  // False when the peer has gone, the send failed or it gave up.
  bool write(std::string_view text, const std::function<bool()>& give_up = {});

  // Whether the peer has closed its end (or the connection failed): a look
  // that never waits and consumes nothing it could later read.
  bool peer_gone() const;

  void close();

 private:
  friend class ControlListener;

  // How waiting for more bytes ended.
  enum class Received { Data, TimedOut, Ended };
  // Appends what the peer sends within `wait` (forever when negative) to
  // pending_.
  Received receive(std::chrono::milliseconds wait);

  int socket_ = -1;  // the socket, or the pipe's handle
  bool peer_allowed_ = true;
  std::string foreign_owner_;  // set by a failed open only
  std::string pending_;  // bytes read past the last line handed out
};

// The listening end, owned by the mount.
class ControlListener {
 public:
  ControlListener() = default;
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;
  ~ControlListener();

  // Listens on the channel `name` of `scope`. Fails with EADDRINUSE when
  // another listener has the name, or with the error of the failed call.
  static Status create(std::string_view name, EventScope scope, ControlListener& listener);

  // Waits for the next client. Returns nothing only once interrupt() was
  // called (then at once on every later call), or when not listening. When
  // the system fails to take a client (out of handles or descriptors, say),
  // waits a while (100 ms, growing to 1 s while the failures go on; cut
  // short by interrupt()) and tries again; `on_failure` (which may be empty)
  // hears the system's error of such a failure, once per run of equal
  // failures, on the calling thread.
  std::optional<ControlConnection> accept(const std::function<void(int error)>& on_failure = {});

  // Makes accept() return nothing, now or at its next call. Thread-safe.
  void interrupt() const;

  void close();

 private:
  // What clients reach next (the listening socket, or the pipe instance), the
  // wake-up of interrupt(), and where further pipe instances are made.
  ListenerEnds ends_;
  // A named object that keeps the name this listener's, where the channel
  // alone cannot (unused where it can).
  [[maybe_unused]] int claim_ = -1;
};

// Whether this platform has control channels at all (a mount without one
// serves on without saying so).
bool control_channels_supported();

// The address of the channel `name` of `scope` for the calling user: on
// Linux the event's (session_event_address), on Windows the name of a pipe
// that carries the user's SID and logon session. May throw what
// session_event_address throws.
std::string control_channel_address(std::string_view name, EventScope scope);

// The addresses of every control channel whose name begins with
// `name_prefix` that the calling user's processes listen on, sorted: in any
// drive table on Linux, in this logon session on Windows (as its events'
// "Local\" namespace). Empty when the system's table of them cannot be read.
std::vector<std::string> control_addresses_of_user(std::string_view name_prefix);

}  // namespace teskar::platform
