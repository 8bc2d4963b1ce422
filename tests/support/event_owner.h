#pragma once
// The owning side of a session-scoped named event, reduced to what tests
// need: while an EventOwner lives, the event exists; it can wait for a client
// to set it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/session/event_socket_linux.h"
#include "platform/session/named_event.h"

namespace teskar::testing {

class EventOwner {
 public:
  // Creates the event `name`. Throws std::runtime_error when the name is
  // taken (errno EADDRINUSE) or the socket cannot be made.
  explicit EventOwner(std::string_view name) : address_(platform::session_event_address(name)) {
    listener_ = platform::listen_socket_file(address_, platform::Blocking::Yes);
    if (listener_.socket < 0) {
      throw std::runtime_error("cannot create event " + std::string(name) + ": " + std::strerror(errno));
    }
  }
  EventOwner(const EventOwner&) = delete;
  EventOwner& operator=(const EventOwner&) = delete;
  ~EventOwner() { close(); }

  // Accepts clients until one sends a byte (returned) or until `timeout_ms`
  // pass without a client (-1). Clients that only look are closed unheard.
  int wait_until_set(int timeout_ms) {
    for (;;) {
      pollfd listening{listener_.socket, POLLIN, 0};
      if (::poll(&listening, 1, timeout_ms) <= 0) return -1;
      const int client = ::accept4(listener_.socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      unsigned char byte = 0;
      const ssize_t n = ::recv(client, &byte, 1, 0);
      ::close(client);
      if (n == 1) return byte;
    }
  }

  // Removes the event.
  void close() { platform::close_socket_file(address_, listener_); }

 private:
  std::string address_;
  platform::SocketListener listener_;
};

}  // namespace teskar::testing
