#include "platform/session/named_event.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/session/abstract_socket_linux.h"
#include "platform/session/drive_table.h"

namespace teskar::platform {
namespace {

// Connects a new stream socket to the address of `name`. Returns the
// socket, or -1 with errno set.
int connect_to(std::string_view name, EventScope scope, Blocking blocking) {
  return connect_abstract(session_event_address(name, scope), blocking);
}

}  // namespace

std::string drive_root_identity() {
  struct stat st {};
  if (::stat(drive_root().c_str(), &st) != 0) return "0:0";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string session_event_address(std::string_view name, EventScope scope) {
  const std::string user = "teskar/" + std::to_string(::getuid()) + "/";
  if (scope == EventScope::User) return user + std::string(name);
  return user + drive_root_identity() + "/" + std::string(name);
}

bool session_event_exists(std::string_view name, EventScope scope) {
  // Without blocking, so that a probe never waits on a busy owner: a full
  // backlog (EAGAIN) still means that somebody listens.
  const int fd = connect_to(name, scope, Blocking::No);
  if (fd < 0) return errno == EAGAIN;
  ::close(fd);
  return true;
}

void SessionEvent::close() {
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

Status SessionEvent::open(std::string_view name, SessionEvent& event, EventScope scope) {
  event.close();
  const int fd = connect_to(name, scope, Blocking::Yes);
  if (fd < 0) return {errno};
  event.socket_ = fd;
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
