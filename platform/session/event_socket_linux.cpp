#include "platform/session/event_socket_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/session/drive_table.h"
#include "platform/session/private_folder_linux.h"

namespace teskar::platform {
namespace {

constexpr int kBacklog = 16;
constexpr char kEventFolderName[] = ".events";

// The user's own folder for names that belong to no drive table. Root's
// lies in /run, where nobody else may create anything.
std::filesystem::path user_folder() {
  std::error_code ec;
  if (::getuid() == 0 && std::filesystem::is_directory("/run", ec)) return "/run/teskar";
  return "/tmp/teskar-" + std::to_string(::getuid());
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A folder held open: the anchor of addresses too long for a socket address,
// and, when locked, the one place where names are bound or taken over.
class OpenFolder {
 public:
  OpenFolder(const std::filesystem::path& folder, int flags) : fd_(::open(folder.c_str(), flags | O_CLOEXEC)) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { close_fd(fd_); }
  int fd() const { return fd_; }

  // Takes the folder's exclusive lock, waiting for it (released on close).
  bool lock() const {
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

 private:
  int fd_;
};

// The socket address of `path`: the path itself when it fits, else the
// name through `folder` (the path's folder, opened). False with errno set
// when neither fits or the folder is not open.
bool socket_address(const std::filesystem::path& path, const OpenFolder* folder, sockaddr_un& out,
                    socklen_t& length) {
  std::string text = path.string();
  if (text.size() >= sizeof out.sun_path) {
    if (folder == nullptr || folder->fd() < 0) {
      errno = ENOENT;
      return false;
    }
    text = "/proc/self/fd/" + std::to_string(folder->fd()) + "/" + path.filename().string();
  }
  if (text.size() >= sizeof out.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  out = {};
  out.sun_family = AF_UNIX;
  std::memcpy(out.sun_path, text.data(), text.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

int stream_socket(Blocking blocking) {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::No ? SOCK_NONBLOCK : 0), 0);
}

// The user ID the peer on `socket` runs as; false with errno set when the
// system does not say.
bool peer_uid(int socket, std::uint32_t& uid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  uid = peer.uid;
  return true;
}

bool trusted_uid(std::uint32_t uid) { return uid == 0 || uid == ::getuid(); }

// Whether a listener of root or this user answers on `path` now.
bool held_by_live_owner(const std::filesystem::path& path) {
  SocketConnection probe = connect_socket_file(path, Blocking::No);
  close_fd(probe.socket);
  return probe.error == 0 || probe.error == EAGAIN;
}

// Binds `socket` to `address` (the file `path`), replacing a file there
// that no live listener answers for. Call with the folder locked.
bool bind_taking_over(int socket, const std::filesystem::path& path, const sockaddr_un& address,
                      socklen_t length) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    if (errno != EADDRINUSE || attempt == 1) return false;
    if (held_by_live_owner(path)) {
      errno = EADDRINUSE;
      return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  }
  return false;
}

}  // namespace

std::filesystem::path event_folder(EventScope scope) {
  std::filesystem::path base = drive_root();
  if (scope == EventScope::User) {
    base = user_folder();
    make_private_folder(base);
    require_private_folder(base, "user folder");
  }
  const std::filesystem::path folder = base / kEventFolderName;
  make_private_folder(folder);
  require_private_folder(folder, "event folder");
  return folder;
}

SocketConnection connect_socket_file(const std::filesystem::path& path, Blocking blocking) {
  SocketConnection result;
  sockaddr_un address;
  socklen_t length;
  // The folder is opened only for a path that a socket address cannot hold.
  std::optional<OpenFolder> folder;
  if (path.native().size() >= sizeof address.sun_path) folder.emplace(path.parent_path(), O_PATH | O_DIRECTORY);
  if (!socket_address(path, folder ? &*folder : nullptr, address, length)) {
    result.error = errno;
    return result;
  }
  int fd = stream_socket(blocking);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !peer_uid(fd, result.owner_uid)) {
    result.error = errno;
    close_fd(fd);
    return result;
  }
  if (!trusted_uid(result.owner_uid)) {
    result.error = kForeignOwner;
    close_fd(fd);
    return result;
  }
  result.socket = fd;
  return result;
}

SocketListener listen_socket_file(const std::filesystem::path& path, Blocking blocking) {
  const OpenFolder folder(path.parent_path(), O_RDONLY | O_DIRECTORY);
  sockaddr_un address;
  socklen_t length;
  if (folder.fd() < 0 || !folder.lock() || !socket_address(path, &folder, address, length)) return {};
  SocketListener listener{stream_socket(blocking), 0};
  struct stat st {};
  if (listener.socket < 0 || !bind_taking_over(listener.socket, path, address, length) ||
      ::listen(listener.socket, kBacklog) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    close_fd(listener.socket);
    errno = error;
    return {};
  }
  listener.inode = st.st_ino;
  return listener;
}

Status listen_with_wake_pipe(const std::function<std::string()>& address, Blocking blocking, ListenerEnds& out) {
  out = {};
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return {errno};
  SocketListener socket;
  try {
    out.address = address();
    socket = listen_socket_file(out.address, blocking);
  } catch (const std::runtime_error&) {
    errno = EACCES;  // no name can be had there
  }
  if (socket.socket < 0) {
    const int error = errno;
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    out = {};
    return {error};
  }
  out.listener = socket.socket;
  out.file_inode = socket.inode;
  out.wake_read = pipe_ends[0];
  out.wake_write = pipe_ends[1];
  return {};
}

void close_with_wake_pipe(ListenerEnds& ends) {
  SocketListener socket{ends.listener, ends.file_inode};
  close_socket_file(ends.address, socket);
  close_fd(ends.wake_read);
  close_fd(ends.wake_write);
  ends = {};
}

void close_socket_file(const std::filesystem::path& path, SocketListener& listener) {
  if (listener.socket < 0) return;
  {
    const OpenFolder folder(path.parent_path(), O_RDONLY | O_DIRECTORY);
    // Without the lock (a folder that cannot be opened) the file is still
    // removed when it is ours: no successor binds a name while it is held.
    static_cast<void>(folder.fd() >= 0 && folder.lock());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == listener.inode) ::unlink(path.c_str());
  }
  close_fd(listener.socket);
  listener.inode = 0;
}

bool peer_is_root_or_own_user(int socket) {
  std::uint32_t uid = 0;
  return peer_uid(socket, uid) && trusted_uid(uid);
}

}  // namespace teskar::platform
