/*
 * Implements the named-event client on Windows with the system's named events. Both scopes map to
 * the session's "Local\" namespace. Existence is an OpenEventW that succeeds. An opened handle is
 * kept in the int slot through handle_slot and recovered with slot_handle.
 */
#include "platform/session/named_event.h"

#include <windows.h>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {

// "Local\" + name: the calling logon session's namespace, in either scope.
std::string session_event_address(std::string_view name, EventScope) { return "Local\\" + std::string(name); }

bool session_event_exists(std::string_view name, EventScope scope) {
  const std::wstring address = wide_text(session_event_address(name, scope));
  // SYNCHRONIZE is enough to open the event and see that it exists; the handle is closed at once.
  const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, address.c_str());
  if (event == nullptr) return false;
  ::CloseHandle(event);
  return true;
}

void SessionEvent::close() {
  if (socket_ >= 0) {
    ::CloseHandle(slot_handle(socket_));
    socket_ = -1;
  }
}

Status SessionEvent::open(std::string_view name, SessionEvent& event, EventScope scope) {
  event.close();
  const std::wstring address = wide_text(session_event_address(name, scope));
  // Only EVENT_MODIFY_STATE is requested, the access SetEvent needs and all that set() does with
  // the handle.
  const HANDLE handle = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, address.c_str());
  if (handle == nullptr) return {last_error()};
  event.socket_ = handle_slot(handle);
  return {};
}

Status SessionEvent::set() {
  if (socket_ < 0) return {ERROR_INVALID_HANDLE};
  if (!::SetEvent(slot_handle(socket_))) return {last_error()};
  return {};
}

}  // namespace teskar::platform
