#pragma once
// The console's stop requests: Ctrl+C, Ctrl+Break, closing the console and
// system shutdown; on Linux the signals SIGINT, SIGTERM, SIGHUP and SIGQUIT.
// A serving mount turns them into a set of its shutdown event. Before that
// event exists they are caught and remembered, so that a request during
// start-up ends the start-up in order (nothing left mounted, the pool
// closed) instead of ending the process, or some of its threads, midway.

#include "platform/session/session_event_owner.h"

namespace teskar::platform {

// From now on a stop request ends nothing by itself: it is remembered
// (console_stop_requested) and sets the event that
// install_console_control_handler names, at once or when it is named. Call
// before starting threads that a request must not end.
void catch_console_stop_requests();

// Whether a stop request came since catch_console_stop_requests (or since
// install_console_control_handler).
bool console_stop_requested();

// The stand-in for SetConsoleCtrlHandler: stop requests set `event`, and one
// that came earlier sets it now. `event` must stay open until the handler
// is removed.
void install_console_control_handler(const SessionEventOwner& event);

// Restores the default handling of stop requests.
void remove_console_control_handler();

// Ends the process as the first stop request would have ended it by default
// (on Linux: killed by that signal; on Windows: the exit code of Ctrl+C).
// Call once the work the request interrupted has been undone.
[[noreturn]] void end_as_console_stop();

}  // namespace teskar::platform
