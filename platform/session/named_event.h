#pragma once
// The client side of a named event that another process owns, scoped to the
// calling user (the stand-in for a logon session's "Local\" namespace).
//
// The event named N exists while its owner listens on the abstract stream
// socket whose address is session_event_address(N); the kernel removes the
// address when the owner closes the socket or dies, as an event disappears
// with its last handle. Opening the event is a connection to that address;
// setting it is one byte sent over such a connection. The owner decides whom
// it listens to.

#include <string>
#include <string_view>
#include <utility>

#include "platform/files/file.h"

namespace teskar::platform {

// The error of an open whose other end runs as another user, neither the
// system's administrator nor the caller: the name is not the caller's, and
// nothing was sent to it. Not a system error number (those are positive).
inline constexpr int kForeignOwner = -2;

// Where an event's name is looked up. A drive letter's event belongs to one
// drive table; an event named after a folder's identity already names one
// place for every drive table, so it is looked up by user only (a mount made
// at boot and a shell with another drive root then find the same event).
enum class EventScope { DriveTable, User };

// "D:I", the device and inode numbers (decimal) of the drive root folder, or
// "0:0" when the root cannot be reached. It names one drive table however its
// path is written.
std::string drive_root_identity();

// The abstract socket address of the event `name` for the calling user and
// drive table: "teskar/<uid>/<D>:<I>/" followed by `name` (no terminating
// zero). Each drive root is a namespace of its own, so a mount under one root
// (a test's, say) never meets a letter's event under another (the user's).
// In the user scope the address is "teskar/<uid>/" followed by `name`.
// Owner and clients must both use it. May throw what drive_root() throws.
std::string session_event_address(std::string_view name, EventScope scope = EventScope::DriveTable);

// True when the event `name` exists, that is, its owner accepts connections.
// The probe connection is closed at once without sending anything.
bool session_event_exists(std::string_view name, EventScope scope = EventScope::DriveTable);

// A connection to an existing event, through which it can be set once.
class SessionEvent {
 public:
  SessionEvent() = default;
  SessionEvent(SessionEvent&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}
  SessionEvent& operator=(SessionEvent&& other) noexcept {
    if (this != &other) {
      close();
      socket_ = std::exchange(other.socket_, -1);
    }
    return *this;
  }
  SessionEvent(const SessionEvent&) = delete;
  SessionEvent& operator=(const SessionEvent&) = delete;
  ~SessionEvent() { close(); }

  // Connects to the event `name`; fails (ECONNREFUSED, ENOENT, ...) when it
  // does not exist. `event` is left closed on failure.
  static Status open(std::string_view name, SessionEvent& event, EventScope scope = EventScope::DriveTable);

  // Sets the event: sends its owner one byte. Fails (EPIPE, ...) when the
  // owner has gone meanwhile.
  Status set();

  void close();

 private:
  int socket_ = -1;
};

}  // namespace teskar::platform
