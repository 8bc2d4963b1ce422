#include "platform/control_socket.h"

// What a control channel's two ends do alike on every system: their
// ownership of the system's handle, and the way a name becomes an address.
namespace teskar::platform {

ControlConnection::ControlConnection(ControlConnection&& other) noexcept
    : socket_(other.socket_), peer_allowed_(other.peer_allowed_), pending_(std::move(other.pending_)) {
  other.socket_ = -1;
}

ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.socket_;
    peer_allowed_ = other.peer_allowed_;
    pending_ = std::move(other.pending_);
    other.socket_ = -1;
  }
  return *this;
}

ControlConnection::~ControlConnection() { close(); }

Status ControlConnection::open(std::string_view name, ControlConnection& connection, EventScope scope) {
  return open_address(control_channel_address(name, scope), connection);
}

ControlListener::~ControlListener() { close(); }

}  // namespace teskar::platform
