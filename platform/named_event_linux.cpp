/*
 * Signals named events over Linux abstract stream sockets. A name and a scope become an address
 * built from the user's id and, for drive scope, the drive root's device and inode; connect_to
 * reaches whatever listens there. session_event_exists only probes that address without blocking.
 * SessionEvent::open connects and keeps the socket, and set sends one byte over it, so open must
 * succeed before set does anything but return EBADF.
 */
#include "platform/named_event.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/drive_table.h"

namespace teskar::platform {
namespace {

enum class Blocking { Yes, No };

// Connects a new stream socket to the abstract address of `name`. Returns the
// socket, or -1 with errno set.
int connect_to(std::string_view name, EventScope scope, Blocking blocking) {
  const std::string address = session_event_address(name, scope);
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  // The address and the leading zero byte that marks an abstract name must both fit in sun_path.
  if (address.size() + 1 > sizeof peer.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(peer.sun_path + 1, address.data(), address.size());  // sun_path[0] == 0: abstract
  // Abstract names are not zero-terminated, so the length counts only the family, the leading zero
  // and the address bytes; any extra byte would become part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::No ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(AF_UNIX, flags, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so the connect error is saved and put back for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

std::string drive_root_identity() {
  struct stat st {};
  // A root that cannot be stat'ed gives "0:0", so every unreachable root shares one drive-scoped
  // address.
  if (::stat(drive_root().c_str(), &st) != 0) return "0:0";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string session_event_address(std::string_view name, EventScope scope) {
  // For uid 1000 and name "x", User scope gives "teskar/1000/x"; drive scope inserts the root's
  // identity, as in "teskar/1000/5:7/x".
  const std::string user = "teskar/" + std::to_string(::getuid()) + "/";
  if (scope == EventScope::User) return user + std::string(name);
  return user + drive_root_identity() + "/" + std::string(name);
}

bool session_event_exists(std::string_view name, EventScope scope) {
  // Without blocking, so that a probe never waits on a busy owner: a full
  // backlog (EAGAIN) still means that somebody listens.
  const int fd = connect_to(name, scope, Blocking::No);
  // Any error other than EAGAIN, such as no listener bound, means the event does not exist.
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
  // Any socket held before is closed first, so after a failed open the event holds none.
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
    // MSG_NOSIGNAL makes a peer that has gone report EPIPE as a Status instead of raising SIGPIPE
    // in this process.
    sent = ::send(socket_, &signal, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1 ? Status{} : Status{errno};
}

}  // namespace teskar::platform
