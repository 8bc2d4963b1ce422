#include "platform/control_socket.h"

#include <windows.h>

namespace teskar::platform {

// The control channel (status and online scrub of a running mount) has no
// Windows side yet: every open and listen fails as not supported, which the
// mount reports once and serves on without it, and clients report as no
// mount answering.
namespace {
constexpr int kNotSupported = ERROR_NOT_SUPPORTED;
}  // namespace

ControlConnection::ControlConnection(ControlConnection&& other) noexcept
    : socket_(other.socket_), peer_allowed_(other.peer_allowed_), pending_(std::move(other.pending_)) {
  other.socket_ = -1;
}

ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept {
  socket_ = other.socket_;
  peer_allowed_ = other.peer_allowed_;
  pending_ = std::move(other.pending_);
  other.socket_ = -1;
  return *this;
}

ControlConnection::~ControlConnection() = default;

Status ControlConnection::open(std::string_view, ControlConnection&, EventScope) { return Status{kNotSupported}; }

Status ControlConnection::open_address(std::string_view, ControlConnection&) { return Status{kNotSupported}; }

std::optional<std::string> ControlConnection::read_line(std::chrono::milliseconds) { return std::nullopt; }

bool ControlConnection::write(std::string_view, const std::function<bool()>&) { return false; }

bool ControlConnection::peer_gone() const { return true; }

void ControlConnection::close() { socket_ = -1; }

ControlListener::~ControlListener() = default;

Status ControlListener::create(std::string_view, EventScope, ControlListener&) { return Status{kNotSupported}; }

std::optional<ControlConnection> ControlListener::accept() { return std::nullopt; }

void ControlListener::interrupt() const {}

void ControlListener::close() {}

std::vector<std::string> control_addresses_of_user(std::string_view) { return {}; }

bool control_channels_supported() { return false; }

}  // namespace teskar::platform
