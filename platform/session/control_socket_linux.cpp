/*
 * Builds the control channel on Linux as a Unix socket file at the event's address, made and
 * connected by event_socket_linux's helpers. The listener polls its socket together with the read
 * end of a wake pipe: interrupt() writes a byte that is never read, so every later accept returns
 * at once. A connection reads with poll and then recv. It writes with non-blocking sends and polls
 * for room between looks at give_up.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/session/accept_backoff.h"
#include "platform/session/control_socket.h"
#include "platform/session/event_socket_linux.h"

namespace teskar::platform {
namespace {

constexpr int kSendLook = 100;  // milliseconds between looks at give_up

// Resetting to -1 lets close run again without closing a descriptor twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Polls `fd` for `events`; the revents, 0 on time-out, -1 on failure.
int poll_one(int fd, short events, int milliseconds) {
  pollfd watched{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&watched, 1, milliseconds);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  return rc == 0 ? 0 : watched.revents;
}

}  // namespace

void ControlConnection::close() {
  close_fd(socket_);
  pending_.clear();
}

Status ControlConnection::open_address(std::string_view address, ControlConnection& connection) {
  connection.close();
  connection.foreign_owner_.clear();
  const SocketConnection connected = connect_socket_file(std::string(address), Blocking::Yes);
  // foreign_owner_ is filled before the failure return below, so a caller that gets kForeignOwner
  // can name the listener's user.
  if (connected.error == kForeignOwner) connection.foreign_owner_ = "uid " + std::to_string(connected.owner_uid);
  if (connected.socket < 0) return {connected.error};
  connection.socket_ = connected.socket;
  connection.peer_allowed_ = true;
  return {};
}

ControlConnection::Received ControlConnection::receive(std::chrono::milliseconds wait) {
  // A negative wait becomes -1, which poll takes as no limit. A hang-up or error also makes events
  // nonzero, and recv then reports the end.
  const int events = poll_one(socket_, POLLIN, static_cast<int>(wait.count()));
  if (events == 0) return Received::TimedOut;
  if (events < 0) return Received::Ended;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::recv(socket_, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  // Zero bytes means the peer closed its end; read_line treats that like a failure and closes.
  if (n <= 0) return Received::Ended;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return Received::Data;
}

bool ControlConnection::write(std::string_view text, const std::function<bool()>& give_up) {
  while (socket_ >= 0 && !text.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error rather than SIGPIPE. MSG_DONTWAIT keeps
    // send from blocking, so give_up can be asked between waits.
    const ssize_t n = ::send(socket_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (give_up && give_up()) return false;
    if (poll_one(socket_, POLLOUT, kSendLook) < 0) return false;
  }
  return socket_ >= 0;
}

bool ControlConnection::peer_gone() const {
  if (socket_ < 0) return true;
  // POLLRDHUP reports that the peer shut its writing side without reading anything, and a zero
  // time-out makes this a look that never waits.
  const int events = poll_one(socket_, POLLRDHUP, 0);
  return events != 0 && (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Status ControlListener::create(std::string_view name, EventScope scope, ControlListener& listener) {
  listener.close();
  return listen_with_wake_pipe([&] { return control_channel_address(name, scope); }, Blocking::Yes,
                               listener.ends_);
}

std::optional<ControlConnection> ControlListener::accept(const std::function<void(int error)>& on_failure) {
  AcceptBackoff backoff(on_failure);
  // Waits out a failure; interrupt() cuts the wait short.
  const auto wait_after = [&](int error) {
    // backoff.failed both tells the error and gives the wait. A byte on the wake pipe ends the
    // poll early, and the next pass of the loop then returns.
    poll_one(ends_.wake_read, POLLIN, static_cast<int>(backoff.failed(error).count()));
  };
  while (ends_.listener >= 0) {
    pollfd watched[2] = {{ends_.wake_read, POLLIN, 0}, {ends_.listener, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      // A failing poll, other than one cut short by a signal, is backed off like a failed accept.
      if (errno != EINTR) wait_after(errno);
      continue;
    }
    if (watched[0].revents != 0) return std::nullopt;  // the pipe keeps its byte: interrupted for good
    const int client = ::accept4(ends_.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors or memory, say: waiting lets them come back, and
      // a client that is already waiting is served then.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) wait_after(errno);
      continue;
    }
    ControlConnection connection;
    connection.socket_ = client;
    // A refused peer is still returned; callers check peer_allowed() before heeding it.
    connection.peer_allowed_ = peer_is_root_or_own_user(client);
    return connection;
  }
  return std::nullopt;
}

void ControlListener::interrupt() const {
  if (ends_.wake_write < 0) return;
  const char byte = 1;
  // The byte stays in the pipe, so the wake end stays readable for every later accept.
  [[maybe_unused]] const ssize_t ignored = ::write(ends_.wake_write, &byte, 1);
}

void ControlListener::close() {
  close_with_wake_pipe(ends_);
}

std::string control_channel_address(std::string_view name, EventScope scope) {
  return session_event_address(name, scope);
}

std::vector<std::string> control_addresses_of_user(std::string_view name_prefix) {
  std::set<std::string> found;
  // A set merges and sorts the paths from both folders, so a channel seen twice is listed once.
  for (EventScope scope : {EventScope::DriveTable, EventScope::User}) {
    std::error_code ec;
    std::filesystem::path folder;
    try {
      folder = event_folder(scope);
    } catch (const std::runtime_error&) {
      continue;  // a folder that is not the user's own holds none of the user's channels
    }
    // With `ec`, a folder that cannot be listed yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(name_prefix) && entry.is_socket(ec)) found.insert(entry.path().string());
    }
  }
  return {found.begin(), found.end()};
}

bool control_channels_supported() { return true; }

}  // namespace teskar::platform
