/*
 * Implements the Linux client side of a named event over socket files in event_folder(scope).
 * Existence is a non-blocking connect that is closed at once. Opening keeps a blocking connection.
 * Setting sends one byte on that connection with MSG_NOSIGNAL, so an owner that has gone yields an
 * error such as EPIPE instead of a SIGPIPE.
 */
#include "platform/session/named_event.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/session/event_socket_linux.h"

namespace teskar::platform {

std::string session_event_address(std::string_view name, EventScope scope) {
  return (event_folder(scope) / std::string(name)).string();
}

bool session_event_exists(std::string_view name, EventScope scope) {
  // Without blocking, so that a probe never waits on a busy owner: a full
  // queue (EAGAIN) still means that somebody listens.
  SocketConnection probe = connect_socket_file(session_event_address(name, scope), Blocking::No);
  // Any other error means no event: ENOENT for a missing file, or ECONNREFUSED for a file nobody
  // listens on.
  if (probe.socket < 0) return probe.error == EAGAIN;
  ::close(probe.socket);
  return true;
}

void SessionEvent::close() {
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

Status SessionEvent::open(std::string_view name, SessionEvent& event, EventScope scope) {
  // Closing first keeps a failed open from leaving `event` holding an earlier connection.
  event.close();
  const SocketConnection connection = connect_socket_file(session_event_address(name, scope), Blocking::Yes);
  if (connection.socket < 0) return {connection.error};
  event.socket_ = connection.socket;
  return {};
}

Status SessionEvent::set() {
  if (socket_ < 0) return {EBADF};
  const char signal = 1;
  ssize_t sent;
  do {
    sent = ::send(socket_, &signal, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1 ? Status{} : Status{errno};
}

}  // namespace teskar::platform
