#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/session/abstract_socket_linux.h"
#include "platform/session/control_socket.h"

namespace teskar::platform {
namespace {

constexpr int kSendLook = 100;                     // milliseconds between looks at give_up
constexpr unsigned long kAcceptingFlag = 0x10000;  // __SO_ACCEPTCON in /proc/net/unix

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
  const int fd = connect_abstract(address, Blocking::Yes);
  if (fd < 0) return {errno};
  connection.socket_ = fd;
  connection.peer_allowed_ = true;
  return {};
}

ControlConnection::Received ControlConnection::receive(std::chrono::milliseconds wait) {
  const int events = poll_one(socket_, POLLIN, static_cast<int>(wait.count()));
  if (events == 0) return Received::TimedOut;
  if (events < 0) return Received::Ended;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::recv(socket_, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Received::Ended;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return Received::Data;
}

bool ControlConnection::write(std::string_view text, const std::function<bool()>& give_up) {
  while (socket_ >= 0 && !text.empty()) {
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
  const int events = poll_one(socket_, POLLRDHUP, 0);
  return events != 0 && (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Status ControlListener::create(std::string_view name, EventScope scope, ControlListener& listener) {
  listener.close();
  const int fd = listen_abstract(control_channel_address(name, scope), Blocking::Yes);
  if (fd < 0) return {errno};
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return {error};
  }
  listener.listener_ = fd;
  listener.wake_read_ = pipe_ends[0];
  listener.wake_write_ = pipe_ends[1];
  return {};
}

std::optional<ControlConnection> ControlListener::accept(
    [[maybe_unused]] const std::function<void(int error)>& on_failure) {
  while (listener_ >= 0) {
    pollfd watched[2] = {{wake_read_, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (watched[0].revents != 0) return std::nullopt;  // the pipe keeps its byte: interrupted for good
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ControlConnection connection;
    connection.socket_ = client;
    connection.peer_allowed_ = peer_is_root_or_own_user(client);
    return connection;
  }
  return std::nullopt;
}

void ControlListener::interrupt() const {
  if (wake_write_ < 0) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
}

void ControlListener::close() {
  close_fd(listener_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

std::string control_channel_address(std::string_view name, EventScope scope) {
  return session_event_address(name, scope);
}

std::vector<std::string> control_addresses_of_user(std::string_view name_prefix) {
  const std::string user = "@teskar/" + std::to_string(::getuid()) + "/";
  std::ifstream table("/proc/net/unix");
  std::set<std::string> found;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
    if (path.rfind(user, 0) != 0 || (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptingFlag) == 0) continue;
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (name.substr(0, name_prefix.size()) == name_prefix) found.insert(path.substr(1));
  }
  return {found.begin(), found.end()};
}

bool control_channels_supported() { return true; }

}  // namespace teskar::platform
