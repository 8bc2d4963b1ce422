#pragma once
// The owning side of a named event scoped to the calling user (the stand-in
// for CreateEventW of a manual-reset event in the "Local\" namespace).
//
// The event exists while its owner listens on the abstract stream socket
// session_event_address(name) (platform/session/named_event.h); the kernel removes
// the address when the owner closes it or dies. It is set by a client that
// connects and sends one byte, or from inside the owning process by set().
// Only clients running as root or as the owner's user are heard: that is the
// event's access list (SYSTEM, Administrators, owner). Clients that only
// look whether the event exists are closed unheard.

#include <string_view>
#include <vector>

#include "platform/files/file.h"
#include "platform/session/named_event.h"

namespace teskar::platform {

class SessionEventOwner {
 public:
  SessionEventOwner() = default;
  SessionEventOwner(const SessionEventOwner&) = delete;
  SessionEventOwner& operator=(const SessionEventOwner&) = delete;
  ~SessionEventOwner();

  // Creates the event `name` (not signalled) in `scope`. Fails with EADDRINUSE when
  // another owner holds the name (ERROR_ALREADY_EXISTS), or with the error of
  // the failed call; `event` is then left closed.
  static Status create(std::string_view name, SessionEventOwner& event, EventScope scope = EventScope::DriveTable);

  bool is_open() const { return listener_ >= 0; }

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

  int listener_ = -1;
  int wake_read_ = -1;  // set() writes one byte to wake_write_
  int wake_write_ = -1;
  std::vector<int> clients_;  // accepted, not yet heard
};

// The stand-in for SetConsoleCtrlHandler: SIGINT, SIGTERM, SIGHUP and SIGQUIT
// (Ctrl+C, Ctrl+Break, console close, system shutdown) set `event` instead of
// ending the process. `event` must stay open until the handler is removed.
void install_console_control_handler(const SessionEventOwner& event);

// Restores the default actions of those signals.
void remove_console_control_handler();

}  // namespace teskar::platform
