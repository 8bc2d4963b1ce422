#include "platform/session/console_control.h"

#include <windows.h>

#include <atomic>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {
namespace {

// What a process ended by Ctrl+C exits with (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013A;

// The event that stop requests set; null while none is named.
std::atomic<HANDLE> console_event{nullptr};
std::atomic<bool> requested{false};
std::atomic<bool> handler_installed{false};

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requested.store(true);
      if (const HANDLE event = console_event.load()) ::SetEvent(event);
      return TRUE;
    default:
      return FALSE;  // log-off: not ours to handle
  }
}

void add_handler() {
  if (!handler_installed.exchange(true)) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace

void catch_console_stop_requests() { add_handler(); }

bool console_stop_requested() { return requested.load(); }

void install_console_control_handler(const SessionEventOwner& event) {
  console_event.store(event.ends_.listener >= 0 ? slot_handle(event.ends_.listener) : nullptr);
  add_handler();
  if (console_stop_requested()) event.set();  // a request that came before the event had a name
}

void remove_console_control_handler() {
  if (handler_installed.exchange(false)) ::SetConsoleCtrlHandler(on_console_event, FALSE);
  console_event.store(nullptr);
}

void end_as_console_stop() { ::ExitProcess(kControlCExit); }

}  // namespace teskar::platform
