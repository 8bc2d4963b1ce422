#pragma once
// The owning side of a named event scoped to the calling user (the stand-in
// for CreateEventW of a manual-reset event in the "Local\" namespace).
//
// On Linux the event exists while its owner listens on the socket file
// session_event_address(name) (platform/session/named_event.h), which it
// removes when it closes; a file left by an owner that died is taken over by
// the next owner of the name. It is set by a client that connects and sends
// one byte, or from inside the owning process by set(). Only clients running
// as root or as the owner's user are heard: that is the event's access list
// (SYSTEM, Administrators, owner). Clients that only look whether the event
// exists are closed unheard.

#include <string_view>
#include <vector>

#include "platform/files/file.h"
#include "platform/session/listener_ends.h"
#include "platform/session/named_event.h"

namespace teskar::platform {

class SessionEventOwner {
 public:
  SessionEventOwner() = default;
  SessionEventOwner(const SessionEventOwner&) = delete;
  SessionEventOwner& operator=(const SessionEventOwner&) = delete;
  ~SessionEventOwner();

  // Creates the event `name` (not signalled) in `scope`. Fails with
  // EADDRINUSE when another owner of this user or the administrator holds
  // the name (ERROR_ALREADY_EXISTS), or with the error of the failed call;
  // `event` is then left closed.
  static Status create(std::string_view name, SessionEventOwner& event, EventScope scope = EventScope::DriveTable);

  bool is_open() const { return ends_.listener >= 0; }

  // Sets the event from inside this process. Async-signal-safe: a signal
  // handler may call it. Does nothing on a closed event.
  void set() const;

  // Returns once the event is set, by set() or by a heard client; at once
  // when it was set before. Fails only when the system refuses to wait.
  Status wait();

  // Removes the event: clients can no longer find or set it.
  void close();

 private:
  friend void install_console_control_handler(const SessionEventOwner& event);
  bool serve_client(int client);

  ListenerEnds ends_;  // set() writes one byte to ends_.wake_write (Linux)
  std::vector<int> clients_;  // accepted, not yet heard
};

}  // namespace teskar::platform
