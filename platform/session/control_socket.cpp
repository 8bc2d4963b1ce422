/*
 * Holds the system-independent parts of ControlConnection and ControlListener. Moving a connection
 * hands its socket over and leaves the source at -1, so that only one object closes it. open
 * resolves a name through control_channel_address, and read_line cuts buffered bytes into lines,
 * calling the platform's receive for more.
 */
#include "platform/session/control_socket.h"

#include <cstddef>

// What a control channel's two ends do alike on every system: their
// ownership of the system's handle, and the way a name becomes an address.
namespace teskar::platform {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;  // a longer line ends the connection

}  // namespace

ControlConnection::ControlConnection(ControlConnection&& other) noexcept
    : socket_(other.socket_),
      peer_allowed_(other.peer_allowed_),
      foreign_owner_(std::move(other.foreign_owner_)),
      pending_(std::move(other.pending_)) {
  other.socket_ = -1;
}

ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept {
  if (this != &other) {
    // This object's own socket is released before the other's is taken over, so nothing is leaked.
    close();
    socket_ = other.socket_;
    peer_allowed_ = other.peer_allowed_;
    foreign_owner_ = std::move(other.foreign_owner_);
    pending_ = std::move(other.pending_);
    other.socket_ = -1;
  }
  return *this;
}

ControlConnection::~ControlConnection() { close(); }

Status ControlConnection::open(std::string_view name, ControlConnection& connection, EventScope scope) {
  return open_address(control_channel_address(name, scope), connection);
}

std::optional<std::string> ControlConnection::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (socket_ >= 0) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // This check runs only while no line feed is buffered: once more than 64 KiB has gathered
    // without one, the connection ends.
    if (pending_.size() > kMaxLine) break;
    auto wait = std::chrono::milliseconds(-1);
    if (limit.count() >= 0) {
      // All receives share one deadline. With a limit of 50 ms and a first receive that returns
      // after 30 ms, the next one waits about 20 ms.
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (wait.count() <= 0) return std::nullopt;
    }
    if (receive(wait) == Received::Ended) break;
  }
  // A time-out returns above and keeps pending_. Any other ending closes the connection and drops
  // the buffered bytes, so is_open() is false afterwards.
  close();
  return std::nullopt;
}

ControlListener::~ControlListener() { close(); }

}  // namespace teskar::platform
