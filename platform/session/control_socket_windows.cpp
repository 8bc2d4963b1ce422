#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "platform/base/windows_text_windows.h"
#include "platform/session/accept_backoff.h"
#include "platform/session/control_socket.h"
#include "platform/session/session_objects_windows.h"
#include "platform/session/windows_user_windows.h"

namespace teskar::platform {

// A channel is a byte-mode named pipe, "\\.\pipe\teskar.<SID>.<session>.<name>":
// pipe names are one namespace for the whole machine, so the user's SID and
// the logon session (that of the events' "Local\" namespace) keep users and
// sessions apart. The pipe refuses remote clients, and its security grants
// access to the user, SYSTEM and the Administrators group only; that also
// keeps others from adding instances of their own to it.
//
// A listener first creates an event of the same name in the session's
// "Local\" namespace and keeps it while it listens: its creation is the one
// atomic test that nobody else listens there (a pipe's first-instance flag
// says as much on Windows, but not under every emulation of it), and the
// session's namespace, which can be listed where the pipes cannot, then
// names every channel of the session.
namespace {

constexpr DWORD kSendLook = 100;            // milliseconds between looks at give_up
constexpr DWORD kPipeBuffer = 64 * 1024;    // bytes each way
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr DWORD kBusyWait = 1000;           // milliseconds a client waits for a free instance, per try
constexpr int kBusyTries = 5;
constexpr wchar_t kPipeFolder[] = L"\\\\.\\pipe\\";
constexpr char kLocalPrefix[] = "Local\\";

// "teskar.<SID>.<session>.": what the pipe and the claim of every channel of
// this user in this session are named with, before the channel's name.
std::string own_channel_prefix() {
  return "teskar." + narrow_text(own_user_sid_text()) + "." + std::to_string(own_session_id()) + ".";
}

// Whether the client on the pipe instance `pipe` runs as this process's
// user, as SYSTEM or as an enabled administrator.
bool peer_is_trusted(HANDLE pipe) {
  ULONG process_id = 0;
  return ::GetNamedPipeClientProcessId(pipe, &process_id) && process_is_trusted(process_id);
}

// Who runs the process `process_id`, as foreign_owner() names it: "SID
// S-1-...", or "process N" when its user cannot be read.
std::string owner_of_process(DWORD process_id) {
  const std::wstring sid = process_user_sid_text(process_id);
  return sid.empty() ? "process " + std::to_string(process_id) : "SID " + narrow_text(sid);
}

// Whether the listener at the client end `pipe` may be spoken to: it runs as
// this process's user, as SYSTEM or as an enabled administrator. Fails with
// kForeignOwner, `owner` then naming who it runs as, when it does not or
// that cannot be told; with the system's error when the listener's process
// cannot be named at all (never taken as trusted).
Status judge_listener(HANDLE pipe, std::string& owner) {
  ULONG process_id = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &process_id)) return {last_error()};
  if (process_is_trusted(process_id)) return {};
  owner = owner_of_process(process_id);
  return {kForeignOwner};
}

// A new listening instance of the pipe `address`; the first one only when
// no instance exists yet.
HANDLE make_instance(const std::wstring& address, bool first, OwnerOnlySecurity& security) {
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return ::CreateNamedPipeW(address.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                            kPipeBuffer, 0, security.attributes());
}

// A new listening instance of the pipe `address` beside those that exist, as
// a slot; -1 when it cannot be made, `error` then set to the system's error.
int further_instance(const std::string& address, int& error) {
  OwnerOnlySecurity security;
  if (security.error() != 0) {
    error = security.error();
    return -1;
  }
  const HANDLE instance = make_instance(wide_text(address), false, security);
  if (instance == INVALID_HANDLE_VALUE) {
    error = last_error();
    return -1;
  }
  return handle_slot(instance);
}

// One overlapped call on a handle and the event it signals.
class Overlapped {
 public:
  Overlapped() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) { call_.hEvent = event_.get(); }
  explicit operator bool() const { return static_cast<bool>(event_); }
  OVERLAPPED* call() { return &call_; }
  HANDLE event() const { return event_.get(); }

  // Cancels the call if it still runs and waits until it has ended; the
  // bytes it moved (a call can end well just as it is cancelled).
  DWORD cancel(HANDLE file) {
    ::CancelIoEx(file, &call_);
    DWORD moved = 0;
    if (!::GetOverlappedResult(file, &call_, &moved, TRUE)) return 0;
    return moved;
  }

 private:
  OwnedHandle event_;
  OVERLAPPED call_{};
};

// How waiting for a client on a pipe instance ended, and the system's error
// when it failed.
struct Meeting {
  enum class End { Connected, LeftEarly, Interrupted, Failed };
  End end;
  int error = 0;
};

// Waits until a client connects to `pipe`, or `wake` is set (Interrupted then).
Meeting meet_client(HANDLE pipe, HANDLE wake) {
  using End = Meeting::End;
  Overlapped connect;
  if (!connect) return {End::Failed, last_error()};
  if (::ConnectNamedPipe(pipe, connect.call())) return {End::Connected};
  int error = last_error();
  if (error == ERROR_IO_PENDING) {
    const HANDLE events[2] = {wake, connect.event()};
    const DWORD waited = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (waited != WAIT_OBJECT_0 + 1) {
      error = last_error();  // the wait's own, when it failed
      connect.cancel(pipe);
      return waited == WAIT_OBJECT_0 ? Meeting{End::Interrupted} : Meeting{End::Failed, error};
    }
    DWORD unused = 0;
    if (::GetOverlappedResult(pipe, connect.call(), &unused, FALSE)) return {End::Connected};
    error = last_error();
  }
  if (error == ERROR_PIPE_CONNECTED) return {End::Connected};  // the client came before the call
  if (error == ERROR_NO_DATA) return {End::LeftEarly};         // it came and went before it was met
  return {End::Failed, error};
}

// Whether the listener whose wake event is in the slot `wake` was
// interrupted; a listener that does not listen counts as interrupted.
bool interrupted(int wake) { return wake < 0 || ::WaitForSingleObject(slot_handle(wake), 0) == WAIT_OBJECT_0; }

// Waits `wait`, or until the wake event in the slot `wake` is set.
void pause(int wake, std::chrono::milliseconds wait) {
  const DWORD limit = static_cast<DWORD>(wait.count());
  if (::WaitForSingleObject(slot_handle(wake), limit) == WAIT_FAILED) ::Sleep(limit);  // never spin
}

}  // namespace

// Closing without disconnecting first leaves what was written readable by
// the peer; flushing would wait for a peer that may never read.
void ControlConnection::close() {
  close_slot(socket_);
  pending_.clear();
}

// The listener is judged before a byte moves: a pipe of this name made by
// someone else first would otherwise hear the request (and could answer it).
Status ControlConnection::open_address(std::string_view address, ControlConnection& connection) {
  connection.close();
  connection.foreign_owner_.clear();
  const std::wstring pipe = wide_text(address);
  if (pipe.empty()) return {ERROR_INVALID_NAME};
  // The listener learns who connects but may not act as the client.
  constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  for (int attempt = 0;; ++attempt) {
    const HANDLE handle =
        ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kFlags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      OwnedHandle pipe_end(handle);
      const Status judged = judge_listener(handle, connection.foreign_owner_);
      if (!judged.ok()) return judged;
      connection.socket_ = pipe_end.release_slot();
      connection.peer_allowed_ = true;
      return {};
    }
    const int error = last_error();
    // Every instance serves another client: wait for the next one, a while.
    if (error != ERROR_PIPE_BUSY || attempt + 1 == kBusyTries) return {error};
    if (!::WaitNamedPipeW(pipe.c_str(), kBusyWait) && last_error() == ERROR_FILE_NOT_FOUND) {
      return {ERROR_FILE_NOT_FOUND};
    }
  }
}

ControlConnection::Received ControlConnection::receive(std::chrono::milliseconds wait) {
  const HANDLE pipe = slot_handle(socket_);
  Overlapped read;
  if (!read) return Received::Ended;
  char buffer[4096];
  if (!::ReadFile(pipe, buffer, sizeof buffer, nullptr, read.call()) && last_error() != ERROR_IO_PENDING) {
    return Received::Ended;
  }
  const DWORD limit = wait.count() < 0 ? INFINITE : static_cast<DWORD>(wait.count());
  const DWORD waited = ::WaitForSingleObject(read.event(), limit);
  if (waited != WAIT_OBJECT_0) {
    // Out of time, or the wait failed: whatever came meanwhile is kept.
    pending_.append(buffer, read.cancel(pipe));
    return waited == WAIT_TIMEOUT ? Received::TimedOut : Received::Ended;
  }
  DWORD moved = 0;
  if (!::GetOverlappedResult(pipe, read.call(), &moved, FALSE)) return Received::Ended;  // the peer closed
  pending_.append(buffer, moved);
  return Received::Data;
}

bool ControlConnection::write(std::string_view text, const std::function<bool()>& give_up) {
  while (socket_ >= 0 && !text.empty()) {
    const HANDLE pipe = slot_handle(socket_);
    Overlapped sent;
    if (!sent) return false;
    const DWORD chunk = static_cast<DWORD>(std::min(text.size(), kWriteChunk));
    if (!::WriteFile(pipe, text.data(), chunk, nullptr, sent.call()) && last_error() != ERROR_IO_PENDING) return false;
    for (;;) {
      const DWORD waited = ::WaitForSingleObject(sent.event(), kSendLook);
      if (waited == WAIT_OBJECT_0) break;
      if (waited != WAIT_TIMEOUT || (give_up && give_up())) {
        sent.cancel(pipe);
        return false;
      }
    }
    DWORD moved = 0;
    if (!::GetOverlappedResult(pipe, sent.call(), &moved, FALSE)) return false;
    text.remove_prefix(moved);
  }
  return socket_ >= 0;
}

bool ControlConnection::peer_gone() const {
  if (socket_ < 0) return true;
  DWORD available = 0;
  return !::PeekNamedPipe(slot_handle(socket_), nullptr, 0, nullptr, &available, nullptr);
}

Status ControlListener::create(std::string_view name, EventScope scope, ControlListener& listener) {
  listener.close();
  const std::string address = control_channel_address(name, scope);
  OwnerOnlySecurity security;
  if (security.error() != 0) return {security.error()};
  const std::wstring claim_name = wide_text(kLocalPrefix + address.substr(address.rfind('\\') + 1));
  const std::wstring pipe = wide_text(address);
  if (claim_name.empty() || pipe.empty()) return {ERROR_INVALID_NAME};
  OwnedHandle claim(::CreateEventW(security.attributes(), TRUE, FALSE, claim_name.c_str()));
  const int claim_error = last_error();
  if (!claim) return {claim_error == ERROR_ACCESS_DENIED ? EADDRINUSE : claim_error};
  if (claim_error == ERROR_ALREADY_EXISTS) return {EADDRINUSE};
  OwnedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return {last_error()};
  OwnedHandle instance(make_instance(pipe, true, security));
  if (!instance) {
    // Someone else made the pipe first: the name is taken all the same.
    const int error = last_error();
    return {error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? EADDRINUSE : error};
  }
  listener.ends_.listener = instance.release_slot();
  listener.ends_.wake_read = wake.release_slot();
  listener.claim_ = claim.release_slot();
  listener.ends_.address = address;
  return {};
}

// An instance whose meeting failed is closed and replaced at the next try:
// its state is unknown, and a fresh one is what the back-off retries anyway.
// Interruption is for good: the wake event stays set.
std::optional<ControlConnection> ControlListener::accept(const std::function<void(int error)>& on_failure) {
  using End = Meeting::End;
  AcceptBackoff backoff(on_failure);
  while (!interrupted(ends_.wake_read)) {
    Meeting meeting{End::Failed};
    if (ends_.listener < 0) ends_.listener = further_instance(ends_.address, meeting.error);
    if (ends_.listener >= 0) meeting = meet_client(slot_handle(ends_.listener), slot_handle(ends_.wake_read));
    if (meeting.end == End::LeftEarly && !::DisconnectNamedPipe(slot_handle(ends_.listener))) {
      meeting = {End::Failed, last_error()};
    }
    if (meeting.end == End::Connected) {
      ControlConnection connection;
      connection.socket_ = std::exchange(ends_.listener, -1);
      connection.peer_allowed_ = peer_is_trusted(slot_handle(connection.socket_));
      // The next client meets a new instance (or, when none can be made now,
      // the one the next call makes).
      int ignored = 0;
      ends_.listener = further_instance(ends_.address, ignored);
      return connection;
    }
    if (meeting.end == End::LeftEarly) backoff.succeeded();  // the instance waits anew
    if (meeting.end != End::Failed) continue;
    close_slot(ends_.listener);
    pause(ends_.wake_read, backoff.failed(meeting.error));
  }
  return std::nullopt;
}


void ControlListener::interrupt() const {
  if (ends_.wake_read >= 0) ::SetEvent(slot_handle(ends_.wake_read));
}

void ControlListener::close() {
  close_slot(ends_.listener);
  close_slot(ends_.wake_read);
  close_slot(claim_);
  ends_.address.clear();
}

std::string control_channel_address(std::string_view name, EventScope) {
  return narrow_text(kPipeFolder) + own_channel_prefix() + std::string(name);
}

std::vector<std::string> control_addresses_of_user(std::string_view name_prefix) {
  const std::string own = own_channel_prefix();
  std::set<std::string> found;
  for (const std::wstring& claim : session_object_names(wide_text(own + std::string(name_prefix)))) {
    found.insert(narrow_text(kPipeFolder) + narrow_text(claim));
  }
  return {found.begin(), found.end()};
}

bool control_channels_supported() { return true; }

}  // namespace teskar::platform
