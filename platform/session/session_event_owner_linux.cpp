#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/session/abstract_socket_linux.h"
#include "platform/session/named_event.h"
#include "platform/session/session_event_owner.h"

namespace teskar::platform {
namespace {

constexpr std::size_t kMaxPendingClients = 64;  // a client that never speaks cannot block the others
constexpr int kConsoleSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The write end of the event that the console control handler sets; -1 when
// no handler is installed. The one global the handler reads.
std::atomic<int> console_event_fd{-1};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void on_console_signal(int) {
  const int saved = errno;
  const int fd = console_event_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SessionEventOwner::~SessionEventOwner() { close(); }

Status SessionEventOwner::create(std::string_view name, SessionEventOwner& event, EventScope scope) {
  event.close();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return {errno};
  const int listener = listen_abstract(session_event_address(name, scope), Blocking::No);
  if (listener < 0) {
    const int error = errno;
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return {error};
  }
  event.listener_ = listener;
  event.wake_read_ = pipe_ends[0];
  event.wake_write_ = pipe_ends[1];
  return {};
}

void SessionEventOwner::set() const {
  if (wake_write_ < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up: nothing is lost.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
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
  if (listener_ < 0) return {EBADF};
  for (;;) {
    std::vector<pollfd> watched{{wake_read_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int client : clients_) watched.push_back({client, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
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
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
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
  close_fd(listener_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

void install_console_control_handler(const SessionEventOwner& event) {
  console_event_fd.store(event.wake_write_);
  struct sigaction action {};
  action.sa_handler = on_console_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kConsoleSignals) ::sigaction(signal, &action, nullptr);
}

void remove_console_control_handler() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kConsoleSignals) ::sigaction(signal, &action, nullptr);
  console_event_fd.store(-1);
}

}  // namespace teskar::platform
