#include "platform/session/session_event_owner.h"

#include <windows.h>

#include <cerrno>

#include "platform/base/windows_text_windows.h"
#include "platform/session/windows_user_windows.h"

namespace teskar::platform {

SessionEventOwner::~SessionEventOwner() { close(); }

Status SessionEventOwner::create(std::string_view name, SessionEventOwner& event, EventScope scope) {
  event.close();
  // Full access for SYSTEM, the Administrators group and the event's owner.
  OwnerOnlySecurity security(OwnerOnlySecurity::Trustee::ObjectOwner);
  if (security.error() != 0) return {security.error()};
  const std::wstring address = wide_text(session_event_address(name, scope));
  const HANDLE handle = ::CreateEventW(security.attributes(), TRUE, FALSE, address.c_str());
  const int error = last_error();
  if (handle == nullptr) return {error};
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(handle);
    return {EADDRINUSE};  // the layer's one word for "another owner holds the name"
  }
  event.ends_.listener = handle_slot(handle);
  return {};
}

void SessionEventOwner::set() const {
  if (ends_.listener >= 0) ::SetEvent(slot_handle(ends_.listener));
}

Status SessionEventOwner::wait() {
  // -1 would be the process's own pseudo handle, which never becomes set.
  if (ends_.listener < 0) return {ERROR_INVALID_HANDLE};
  if (::WaitForSingleObject(slot_handle(ends_.listener), INFINITE) == WAIT_FAILED) return {last_error()};
  return {};
}

void SessionEventOwner::close() {
  if (ends_.listener >= 0) {
    ::CloseHandle(slot_handle(ends_.listener));
    ends_.listener = -1;
  }
}

bool SessionEventOwner::serve_client(int) { return false; }

}  // namespace teskar::platform
