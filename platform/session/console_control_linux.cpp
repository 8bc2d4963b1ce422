#include "platform/session/console_control.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace teskar::platform {
namespace {

constexpr int kConsoleSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The write end of the event that stop requests set; -1 while none is
// named. Read by the signal handler.
std::atomic<int> console_event_fd{-1};
// The first stop request's signal; 0 while none came. Set by the handler.
std::atomic<int> first_request{0};

void on_console_signal(int signal) {
  const int saved = errno;
  int none = 0;
  first_request.compare_exchange_strong(none, signal);
  const int fd = console_event_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void set_console_signal_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kConsoleSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void catch_console_stop_requests() { set_console_signal_action(on_console_signal); }

bool console_stop_requested() { return first_request.load() != 0; }

void install_console_control_handler(const SessionEventOwner& event) {
  console_event_fd.store(event.ends_.wake_write);
  set_console_signal_action(on_console_signal);
  if (console_stop_requested()) event.set();  // a request that came before the event had a name
}

void remove_console_control_handler() {
  set_console_signal_action(SIG_DFL);
  console_event_fd.store(-1);
}

void end_as_console_stop() {
  const int signal = first_request.load() != 0 ? first_request.load() : SIGINT;
  set_console_signal_action(SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // where the signal is ignored by the parent's choice
}

}  // namespace teskar::platform
