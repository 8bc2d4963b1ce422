#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "platform/control_socket.h"
#include "platform/windows_text_windows.h"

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
// session's object directory, which can be listed, then holds every
// channel of the session.
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr DWORD kSendLook = 100;            // milliseconds between looks at give_up
constexpr DWORD kPipeBuffer = 64 * 1024;    // bytes each way
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr DWORD kBusyWait = 1000;           // milliseconds a client waits for a free instance, per try
constexpr int kBusyTries = 5;
constexpr wchar_t kPipeFolder[] = L"\\\\.\\pipe\\";
constexpr char kLocalPrefix[] = "Local\\";

// A kernel handle closed on leaving scope.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Hands the handle over, as a slot of the layer.
  int release_slot() {
    const int slot = handle_slot(handle_);
    handle_ = nullptr;
    return slot;
  }

 private:
  HANDLE handle_;
};

void close_slot(int& slot) {
  if (slot >= 0) ::CloseHandle(slot_handle(slot));
  slot = -1;
}

// The user a token runs as, as a copy of its SID; empty when unreadable.
std::vector<unsigned char> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

// Whether the token's groups hold the Administrators group enabled (not a
// group a filtered token keeps only to deny access).
bool is_enabled_administrator(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD k = 0; k < groups->GroupCount; ++k) {
    const SID_AND_ATTRIBUTES& group = groups->Groups[k];
    if (::IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid) && (group.Attributes & SE_GROUP_ENABLED) != 0 &&
        (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0) {
      return true;
    }
  }
  return false;
}

// This process's user: its SID and the SID's text; both empty when the
// token cannot be read.
struct OwnUser {
  std::vector<unsigned char> sid;
  std::wstring text;
};

const OwnUser& own_user() {
  static const OwnUser user = [] {
    OwnUser found;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return found;
    const Handle held(token);
    found.sid = token_user(token);
    wchar_t* text = nullptr;
    if (!found.sid.empty() && ::ConvertSidToStringSidW(found.sid.data(), &text)) {
      found.text = text;
      ::LocalFree(text);
    }
    return found;
  }();
  return user;
}

// "teskar.<SID>.<session>.": what the pipe and the claim of every channel of
// this user in this session are named with, before the channel's name.
std::string own_channel_prefix() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) session = 0;
  return "teskar." + narrow_text(own_user().text) + "." + std::to_string(session) + ".";
}

// Whether the client on the pipe instance `pipe` runs as this process's
// user, as SYSTEM or as an enabled administrator.
bool peer_is_trusted(HANDLE pipe) {
  ULONG process_id = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &process_id)) return false;
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  HANDLE token = nullptr;
  if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return false;
  const Handle held(token);
  std::vector<unsigned char> user = token_user(token);
  if (user.empty()) return false;
  const std::vector<unsigned char>& own = own_user().sid;
  if (!own.empty() && ::EqualSid(user.data(), const_cast<unsigned char*>(own.data()))) return true;
  return ::IsWellKnownSid(user.data(), WinLocalSystemSid) || is_enabled_administrator(token);
}

// The security of a channel's pipe and claim: full access for SYSTEM, the
// Administrators group and this process's user; nobody else.
class ChannelSecurity {
 public:
  ChannelSecurity() {
    const std::wstring rules = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + own_user().text + L")";
    if (own_user().text.empty() ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                nullptr)) {
      error_ = last_error();
      descriptor_ = nullptr;
      if (error_ == 0) error_ = ERROR_INVALID_SID;
    }
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }
  ChannelSecurity(const ChannelSecurity&) = delete;
  ChannelSecurity& operator=(const ChannelSecurity&) = delete;
  ~ChannelSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  int error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  int error_ = 0;
};

// A new listening instance of the pipe `address`; the first one only when
// no instance exists yet.
HANDLE make_instance(const std::wstring& address, bool first, ChannelSecurity& security) {
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return ::CreateNamedPipeW(address.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                            kPipeBuffer, 0, security.attributes());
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
  Handle event_;
  OVERLAPPED call_{};
};

// A new listening instance of the pipe `address` beside those that exist, as
// a slot; -1 when it cannot be made.
int further_instance(const std::string& address) {
  ChannelSecurity security;
  const HANDLE instance = make_instance(wide_text(address), false, security);
  return instance == INVALID_HANDLE_VALUE ? -1 : handle_slot(instance);
}

// How waiting for a client on a pipe instance ended.
enum class Meeting { Connected, LeftEarly, Ended };

// Waits until a client connects to `pipe`, or `wake` is set (Ended then).
Meeting meet_client(HANDLE pipe, HANDLE wake) {
  Overlapped connect;
  if (!connect) return Meeting::Ended;
  if (::ConnectNamedPipe(pipe, connect.call())) return Meeting::Connected;
  int error = last_error();
  if (error == ERROR_IO_PENDING) {
    const HANDLE events[2] = {wake, connect.event()};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      connect.cancel(pipe);
      return Meeting::Ended;
    }
    DWORD unused = 0;
    if (::GetOverlappedResult(pipe, connect.call(), &unused, FALSE)) return Meeting::Connected;
    error = last_error();
  }
  if (error == ERROR_PIPE_CONNECTED) return Meeting::Connected;  // the client came before the call
  if (error == ERROR_NO_DATA) return Meeting::LeftEarly;         // it came and went before it was met
  return Meeting::Ended;
}

// How a read from a pipe ended.
enum class Received { Data, TimedOut, Ended };

// Appends what `pipe` brings within `wait` milliseconds to `into`.
Received receive(HANDLE pipe, DWORD wait, std::string& into) {
  Overlapped read;
  if (!read) return Received::Ended;
  char buffer[4096];
  if (!::ReadFile(pipe, buffer, sizeof buffer, nullptr, read.call()) && last_error() != ERROR_IO_PENDING) {
    return Received::Ended;
  }
  const DWORD waited = ::WaitForSingleObject(read.event(), wait);
  if (waited != WAIT_OBJECT_0) {
    // Out of time, or the wait failed: whatever came meanwhile is kept.
    into.append(buffer, read.cancel(pipe));
    return waited == WAIT_TIMEOUT ? Received::TimedOut : Received::Ended;
  }
  DWORD moved = 0;
  if (!::GetOverlappedResult(pipe, read.call(), &moved, FALSE)) return Received::Ended;  // the peer closed
  into.append(buffer, moved);
  return Received::Data;
}

// What the object directory calls return: the name and the kind of one
// entry.
struct DirectoryEntry {
  UNICODE_STRING name;
  UNICODE_STRING type;
};

using OpenDirectoryObject = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);
using QueryDirectoryObject = NTSTATUS(NTAPI*)(HANDLE, void*, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;

// The names in the calling session's object directory (where its "Local\"
// names live) that begin with `prefix`.
std::vector<std::wstring> session_object_names(std::wstring_view prefix) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  const auto open_directory =
      reinterpret_cast<OpenDirectoryObject>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtOpenDirectoryObject")));
  const auto query_directory = reinterpret_cast<QueryDirectoryObject>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryDirectoryObject")));
  if (open_directory == nullptr || query_directory == nullptr) return {};

  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return {};
  std::wstring path =
      session == 0 ? L"\\BaseNamedObjects" : L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
  UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(wchar_t)),
                      static_cast<USHORT>(path.size() * sizeof(wchar_t)), path.data()};
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  HANDLE directory = nullptr;
  if (open_directory(&directory, kDirectoryQuery, &attributes) != 0) return {};
  const Handle held(directory);

  std::vector<std::wstring> found;
  alignas(8) unsigned char buffer[4096];
  ULONG context = 0;
  for (bool first = true;; first = false) {
    ULONG length = 0;
    // One entry a call (the buffer holds the longest name there is).
    if (query_directory(directory, buffer, sizeof buffer, TRUE, first, &context, &length) != 0) break;
    const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer);
    const std::wstring_view entry_name(entry->name.Buffer, entry->name.Length / sizeof(wchar_t));
    if (entry_name.starts_with(prefix)) found.emplace_back(entry_name);
  }
  return found;
}

}  // namespace

ControlConnection::ControlConnection(ControlConnection&& other) noexcept
    : socket_(other.socket_), peer_allowed_(other.peer_allowed_), pending_(std::move(other.pending_)) {
  other.socket_ = -1;
}

ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.socket_;
    peer_allowed_ = other.peer_allowed_;
    pending_ = std::move(other.pending_);
    other.socket_ = -1;
  }
  return *this;
}

ControlConnection::~ControlConnection() { close(); }

// Closing without disconnecting first leaves what was written readable by
// the peer; flushing would wait for a peer that may never read.
void ControlConnection::close() {
  close_slot(socket_);
  pending_.clear();
}

Status ControlConnection::open(std::string_view name, ControlConnection& connection, EventScope scope) {
  return open_address(control_channel_address(name, scope), connection);
}

Status ControlConnection::open_address(std::string_view address, ControlConnection& connection) {
  connection.close();
  const std::wstring pipe = wide_text(address);
  if (pipe.empty()) return {ERROR_INVALID_NAME};
  // The listener learns who connects but may not act as the client.
  constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  for (int attempt = 0;; ++attempt) {
    const HANDLE handle =
        ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kFlags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      connection.socket_ = handle_slot(handle);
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

std::optional<std::string> ControlConnection::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (socket_ >= 0) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (pending_.size() > kMaxLine) break;
    DWORD wait = INFINITE;
    if (limit.count() >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait = static_cast<DWORD>(left.count());
    }
    const Received received = receive(slot_handle(socket_), wait, pending_);
    if (received == Received::Ended) break;
  }
  close();
  return std::nullopt;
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

ControlListener::~ControlListener() { close(); }

Status ControlListener::create(std::string_view name, EventScope scope, ControlListener& listener) {
  listener.close();
  const std::string address = control_channel_address(name, scope);
  ChannelSecurity security;
  if (security.error() != 0) return {security.error()};
  const std::wstring claim_name = wide_text(kLocalPrefix + address.substr(address.rfind('\\') + 1));
  const std::wstring pipe = wide_text(address);
  if (claim_name.empty() || pipe.empty()) return {ERROR_INVALID_NAME};
  Handle claim(::CreateEventW(security.attributes(), TRUE, FALSE, claim_name.c_str()));
  const int claim_error = last_error();
  if (!claim) return {claim_error == ERROR_ACCESS_DENIED ? EADDRINUSE : claim_error};
  if (claim_error == ERROR_ALREADY_EXISTS) return {EADDRINUSE};
  Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return {last_error()};
  Handle instance(make_instance(pipe, true, security));
  if (!instance) {
    // Someone else made the pipe first: the name is taken all the same.
    const int error = last_error();
    return {error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? EADDRINUSE : error};
  }
  listener.listener_ = instance.release_slot();
  listener.wake_read_ = wake.release_slot();
  listener.claim_ = claim.release_slot();
  listener.address_ = address;
  return {};
}

std::optional<ControlConnection> ControlListener::accept() {
  while (wake_read_ >= 0 && ::WaitForSingleObject(slot_handle(wake_read_), 0) == WAIT_TIMEOUT) {
    if (listener_ < 0) listener_ = further_instance(address_);
    if (listener_ < 0) return std::nullopt;
    const HANDLE pipe = slot_handle(listener_);
    const Meeting meeting = meet_client(pipe, slot_handle(wake_read_));
    if (meeting == Meeting::LeftEarly && ::DisconnectNamedPipe(pipe)) continue;  // the instance waits anew
    if (meeting != Meeting::Connected) return std::nullopt;  // interrupted (for good: the event stays set), or failed
    ControlConnection connection;
    connection.socket_ = listener_;
    connection.peer_allowed_ = peer_is_trusted(pipe);
    // The next client meets a new instance (or, when none can be made now,
    // the one the next call makes).
    listener_ = further_instance(address_);
    return connection;
  }
  return std::nullopt;
}

void ControlListener::interrupt() const {
  if (wake_read_ >= 0) ::SetEvent(slot_handle(wake_read_));
}

void ControlListener::close() {
  close_slot(listener_);
  close_slot(wake_read_);
  close_slot(claim_);
  address_.clear();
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
