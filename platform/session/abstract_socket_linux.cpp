/*
 * Wraps Linux abstract-namespace stream sockets. abstract_address builds an address with a leading
 * zero byte and an exact length, and stream_socket makes a close-on-exec socket, blocking or not.
 * connect_abstract and listen_abstract combine the two and close the socket on any failure,
 * keeping the failed call's errno. peer_is_root_or_own_user checks the credentials of a connected
 * peer.
 */
#include "platform/session/abstract_socket_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace teskar::platform {
namespace {

// Connections waiting for accept; once 16 wait, a non-blocking connect fails with EAGAIN.
constexpr int kBacklog = 16;

// The socket address of abstract `address`; false when it does not fit.
bool abstract_address(std::string_view address, sockaddr_un& out, socklen_t& length) {
  out = {};
  out.sun_family = AF_UNIX;
  // The address and its leading zero byte must fit in sun_path.
  if (address.size() + 1 > sizeof out.sun_path) return false;
  std::memcpy(out.sun_path + 1, address.data(), address.size());  // sun_path[0] == 0: abstract
  // The length excludes any terminating zero, since every byte counted becomes part of an abstract
  // name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  return true;
}

int stream_socket(Blocking blocking) {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::No ? SOCK_NONBLOCK : 0), 0);
}

// Closes `fd` and returns -1 with errno kept as the failed call left it.
int failed(int fd) {
  // close may change errno, so the error of the failed call is saved and restored.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

int connect_abstract(std::string_view address, Blocking blocking) {
  sockaddr_un peer;
  socklen_t length;
  if (!abstract_address(address, peer, length)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = stream_socket(blocking);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? fd : failed(fd);
}

int listen_abstract(std::string_view address, Blocking blocking) {
  sockaddr_un local;
  socklen_t length;
  if (!abstract_address(address, local, length)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = stream_socket(blocking);
  if (fd < 0) return -1;
  // bind fails with EADDRINUSE while another socket holds the name; bind and listen failures both
  // close the socket.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 || ::listen(fd, kBacklog) != 0) {
    return failed(fd);
  }
  return fd;
}

bool peer_is_root_or_own_user(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // If the credentials cannot be read, the peer is treated as not allowed.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == 0 || peer.uid == ::getuid();
}

}  // namespace teskar::platform
