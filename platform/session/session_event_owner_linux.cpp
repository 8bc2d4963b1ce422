#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/session/event_socket_linux.h"
#include "platform/session/named_event.h"
#include "platform/session/session_event_owner.h"

namespace teskar::platform {
namespace {

constexpr std::size_t kMaxPendingClients = 64;  // a client that never speaks cannot block the others
constexpr int kAcceptPause = 100;               // milliseconds without accepting after a failed accept

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SessionEventOwner::~SessionEventOwner() { close(); }

Status SessionEventOwner::create(std::string_view name, SessionEventOwner& event, EventScope scope) {
  event.close();
  return listen_with_wake_pipe([&] { return session_event_address(name, scope); }, Blocking::No, event.ends_);
}

void SessionEventOwner::set() const {
  if (ends_.wake_write < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up: nothing is lost.
  [[maybe_unused]] const ssize_t ignored = ::write(ends_.wake_write, &byte, 1);
}

// Reads what `client` sent. True when it set the event; the client is then
// closed, as it is when it hung up, sent nothing or may not set it.
bool SessionEventOwner::serve_client(int client) {
  char byte = 0;
  const ssize_t n = ::recv(client, &byte, 1, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;  // still silent: keep it
  const bool heard = n == 1 && peer_is_root_or_own_user(client);
  clients_.erase(std::find(clients_.begin(), clients_.end(), client));
  ::close(client);
  return heard;
}

Status SessionEventOwner::wait() {
  if (ends_.listener < 0) return {EBADF};
  bool accepting = true;  // false for a pause after a failed accept (out of descriptors, say)
  for (;;) {
    std::vector<pollfd> watched{{ends_.wake_read, POLLIN, 0}, {ends_.listener, static_cast<short>(accepting ? POLLIN : 0), 0}};
    for (int client : clients_) watched.push_back({client, POLLIN, 0});
    const int ready = ::poll(watched.data(), watched.size(), accepting ? -1 : kAcceptPause);
    accepting = true;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {errno};
    }
    if (watched[0].revents != 0) return {};  // the pipe keeps its byte: the event stays set
    for (std::size_t k = 2; k < watched.size(); ++k) {
      if (watched[k].revents != 0 && serve_client(watched[k].fd)) {
        set();
        return {};
      }
    }
    if (watched[1].revents != 0) {
      const int client = ::accept4(ends_.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        accepting = errno == EAGAIN || errno == EINTR || errno == ECONNABORTED;
        continue;
      }
      if (clients_.size() == kMaxPendingClients) {
        ::close(clients_.front());
        clients_.erase(clients_.begin());
      }
      clients_.push_back(client);
    }
  }
}

void SessionEventOwner::close() {
  for (int& client : clients_) close_fd(client);
  clients_.clear();
  close_with_wake_pipe(ends_);
}

}  // namespace teskar::platform
