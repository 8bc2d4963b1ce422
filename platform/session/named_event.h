#pragma once
// The client side of a named event that another process owns, scoped to the
// calling user (the stand-in for a logon session's "Local\" namespace).
//
// On Linux the event named N exists while its owner listens on the socket
// file session_event_address(N), in a folder only the user may change; an
// owner that died leaves a file nobody answers on, which is no event.
// Opening the event is a connection to that socket, made only when the
// owner runs as root or as the caller's user; setting it is one byte sent
// over such a connection. The owner decides whom it listens to. On Windows
// the event is a named event of the logon session's "Local\" namespace.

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

// Where the event `name` lives for the calling user: on Linux the path of
// its socket file, "<drive root>/.events/" + name in the drive table scope
// and the same in the user's own folder in the user scope, so that two drive
// roots (a test's and the user's) never share a letter's event; on Windows
// "Local\" + name. Owner and clients must both use it. May throw what
// drive_root() throws, and the same for an event folder that is not the
// user's own.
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
