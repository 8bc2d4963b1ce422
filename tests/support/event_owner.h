#pragma once
// The owning side of a session-scoped named event, reduced to what tests
// need: while an EventOwner lives, the event exists; it can wait for a client
// to set it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/session/named_event.h"

namespace teskar::testing {

class EventOwner {
 public:
  // Creates the event `name`. Throws std::runtime_error when the name is
  // taken (errno EADDRINUSE) or the socket cannot be made.
  explicit EventOwner(std::string_view name) {
    const std::string address = platform::session_event_address(name);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path + 1, address.data(), address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
        ::listen(socket_, 16) != 0) {
      const int error = errno;
      close();
      throw std::runtime_error("cannot create event " + std::string(name) + ": " + std::strerror(error));
    }
  }
  EventOwner(const EventOwner&) = delete;
  EventOwner& operator=(const EventOwner&) = delete;
  ~EventOwner() { close(); }

  // Accepts clients until one sends a byte (returned) or until `timeout_ms`
  // pass without a client (-1). Clients that only look are closed unheard.
  int wait_until_set(int timeout_ms) {
    for (;;) {
      pollfd listening{socket_, POLLIN, 0};
      if (::poll(&listening, 1, timeout_ms) <= 0) return -1;
      const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      unsigned char byte = 0;
      const ssize_t n = ::recv(client, &byte, 1, 0);
      ::close(client);
      if (n == 1) return byte;
    }
  }

  // Removes the event.
  void close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

 private:
  int socket_ = -1;
};

}  // namespace teskar::testing
